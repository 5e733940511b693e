# The child program of the process tests; it lies beside the test programs,
# which find it next to their own executable.
add_executable(child_helper ${CMAKE_CURRENT_SOURCE_DIR}/child_helper.cpp)
corvane_warnings(child_helper)
target_compile_definitions(child_helper PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_options(child_helper PRIVATE -municode)
if(TARGET windows_process_test)
  add_dependencies(windows_process_test child_helper)
endif()
