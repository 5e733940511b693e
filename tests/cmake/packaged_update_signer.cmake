# A packaged build refuses to configure without CORVANE_UPDATE_SIGNER; with
# the maker's name it pins that name, and with NO-UPDATES it builds a program
# that makes no update checks. Run with -DSOURCE=, -DWORK= and -DGENERATOR=.
file(REMOVE_RECURSE "${WORK}")

# Configures a packaged build into WORK/<name>; sets <name>_result, _errors, _meta.
function(configure_packaged name)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${WORK}/${name}" -G "${GENERATOR}"
            -DCORVANE_PACKAGED_BUILD=ON -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF
            ${ARGN}
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
  set(${name}_result "${result}" PARENT_SCOPE)
  set(${name}_errors "${errors}" PARENT_SCOPE)
  set(meta_file "${WORK}/${name}/src/core/install/generated/core/install/meta.h")
  set(meta "")
  if(EXISTS "${meta_file}")
    file(READ "${meta_file}" meta)
  endif()
  set(${name}_meta "${meta}" PARENT_SCOPE)
endfunction()


configure_packaged(unpinned)
if(unpinned_result EQUAL 0)
  message(FATAL_ERROR "a packaged build configured without CORVANE_UPDATE_SIGNER")
endif()
if(NOT unpinned_errors MATCHES "A packaged build needs CORVANE_UPDATE_SIGNER")
  message(FATAL_ERROR "the refusal does not say what is missing:\n${unpinned_errors}")
endif()

configure_packaged(pinned -DCORVANE_UPDATE_SIGNER=Palisor)
if(NOT pinned_result EQUAL 0)
  message(FATAL_ERROR "a pinned packaged build did not configure:\n${pinned_errors}")
endif()
if(NOT pinned_meta MATCHES "UPDATE_SIGNER = \"Palisor\";" OR
   NOT pinned_meta MATCHES "UPDATES_TURNED_OFF = false;")
  message(FATAL_ERROR "the pin did not reach the build constants:\n${pinned_meta}")
endif()

configure_packaged(no_updates -DCORVANE_UPDATE_SIGNER=NO-UPDATES)
if(NOT no_updates_result EQUAL 0)
  message(FATAL_ERROR "a packaged build without updates did not configure:\n${no_updates_errors}")
endif()
if(NOT no_updates_meta MATCHES "UPDATE_SIGNER = \"\";" OR
   NOT no_updates_meta MATCHES "UPDATES_TURNED_OFF = true;")
  message(FATAL_ERROR "NO-UPDATES did not turn the checks off:\n${no_updates_meta}")
endif()
file(REMOVE_RECURSE "${WORK}")
