# Include views: a target's include path shows only the source folders it may
# include, so an upward or sideways include is a build error ("No such file").
# A view is a folder in the build tree holding one link per visible folder of
# src/, for example include-view/corvane_core_sync/core/drive -> src/core/drive.

# corvane_include_view(<target> <PUBLIC|PRIVATE|INTERFACE> <folders of src/...>)
function(corvane_include_view target scope)
  set(view ${CMAKE_BINARY_DIR}/include-view/${target})
  # A link left from an earlier configure with a wider view would keep an
  # include working that the rules now refuse. (REMOVE on a link removes the
  # link only; the listing does not follow links.)
  if(IS_DIRECTORY ${view})
    file(GLOB_RECURSE present LIST_DIRECTORIES true RELATIVE ${view} ${view}/*)
    foreach(entry ${present})
      if(IS_SYMLINK ${view}/${entry} AND NOT entry IN_LIST ARGN)
        file(REMOVE ${view}/${entry})
      endif()
    endforeach()
  endif()
  foreach(folder ${ARGN})
    set(link ${view}/${folder})
    get_filename_component(parent ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if(NOT IS_SYMLINK ${link})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${link} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${target} ${scope} ${view})
endfunction()

# corvane_core_subsystem(<name> [MAY_INCLUDE <subsystems...>]
#                        [PUBLIC_LIBS <libs...>] [PRIVATE_LIBS <libs...>])
# Builds src/core/<name>/*.cpp as the library corvane_core_<name>. It sees its
# own folder, the platform layer, src/shared and the folders of the subsystems
# it may include, with theirs in turn (levels are transitive); nothing else.
function(corvane_core_subsystem name)
  cmake_parse_arguments(arg "" "" "MAY_INCLUDE;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  set(target corvane_core_${name})
  set(visible core/${name})
  set(dependencies "")
  foreach(lower ${arg_MAY_INCLUDE})
    if(NOT TARGET corvane_core_${lower})
      message(FATAL_ERROR "Subsystem ${name} may include ${lower}, which is not defined before it.")
    endif()
    get_property(lower_visible GLOBAL PROPERTY CORVANE_CORE_VISIBLE_${lower})
    list(APPEND visible ${lower_visible})
    list(APPEND dependencies corvane_core_${lower})
  endforeach()
  list(REMOVE_DUPLICATES visible)
  set_property(GLOBAL PROPERTY CORVANE_CORE_VISIBLE_${name} ${visible})

  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${target} STATIC ${sources})
  corvane_warnings(${target})
  # PUBLIC: a consumer of this library may include everything it sees.
  corvane_include_view(${target} PUBLIC platform shared ${visible})
  target_link_libraries(${target}
    PUBLIC ${dependencies} corvane_platform ${arg_PUBLIC_LIBS}
    PRIVATE ${arg_PRIVATE_LIBS})
  set_property(GLOBAL APPEND PROPERTY CORVANE_CORE_SUBSYSTEMS ${target})
endfunction()
