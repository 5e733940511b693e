# The child program of the process tests; it lies beside the test programs,
# which find it next to their own executable.
add_executable(child_helper ${CMAKE_CURRENT_SOURCE_DIR}/child_helper.cpp)
corvane_warnings(child_helper)
target_compile_definitions(child_helper PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_options(child_helper PRIVATE -municode)
target_link_libraries(child_helper PRIVATE corvane_platform)
foreach(user windows_process_test windows_installer_start_test windows_loopback_server_test)
  if(TARGET ${user})
    add_dependencies(${user} child_helper)
  endif()
endforeach()

# Wine cannot make links itself (its CreateSymbolicLinkW does nothing), so
# the test of link resolution also starts the helper through a folder link
# made here, which Wine shows on its drive Z:.
if(CMAKE_HOST_UNIX AND TARGET windows_process_test)
  set(linked_folder ${CMAKE_BINARY_DIR}/linked-windows-tests)
  file(CREATE_LINK ${CMAKE_CURRENT_BINARY_DIR} ${linked_folder} SYMBOLIC)
  string(REPLACE "/" "\\" linked_folder_windows "Z:${linked_folder}")
  set_tests_properties(windows_process_test PROPERTIES ENVIRONMENT
    "CORVANE_TEST_LINKED_FOLDER=${linked_folder_windows}")
endif()
