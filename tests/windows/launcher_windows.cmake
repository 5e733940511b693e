# The launcher test runs the cross-built launcher against a stand-in main program.
add_executable(windows_launcher_stand_in ${PROJECT_SOURCE_DIR}/tests/launcher/stand_in_child.cpp)
corvane_warnings(windows_launcher_stand_in)
target_link_options(windows_launcher_stand_in PRIVATE -municode)

target_link_libraries(windows_launcher_windows_test PRIVATE corvane_launcher)
add_dependencies(windows_launcher_windows_test CorvaneLauncher windows_launcher_stand_in)
set_tests_properties(windows_launcher_windows_test PROPERTIES ENVIRONMENT
  "CORVANE_TEST_LAUNCHER=$<TARGET_FILE:CorvaneLauncher>;CORVANE_TEST_STAND_IN=$<TARGET_FILE:windows_launcher_stand_in>")
