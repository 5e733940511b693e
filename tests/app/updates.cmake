# The update flow runs against the local HTTPS server of the core's update tests.
if(TARGET app_updates_workflow_test AND TARGET corvane_update_test_support)
  target_link_libraries(app_updates_workflow_test PRIVATE corvane_update_test_support)
endif()

# The hand-over end to end: the built launcher starts a main program made of
# the real window (its questions answered by script), which downloads from the
# local server, exits 23, and leaves the installer to start once both are gone.
if(TARGET app_update_handover_e2e_test AND TARGET corvane_update_test_support AND NOT WIN32)
  add_executable(app_update_handover_child ${CMAKE_CURRENT_SOURCE_DIR}/update_handover_child.cpp)
  corvane_warnings(app_update_handover_child)
  target_include_directories(app_update_handover_child PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(app_update_handover_child PRIVATE corvane_app corvane_test_support
    Qt6::Test)
  target_link_libraries(app_update_handover_e2e_test PRIVATE corvane_update_test_support)
  add_dependencies(app_update_handover_e2e_test CorvaneLauncher app_update_handover_child)
  set_property(TEST app_update_handover_e2e_test APPEND PROPERTY ENVIRONMENT
    "CORVANE_TEST_LAUNCHER=$<TARGET_FILE:CorvaneLauncher>"
    "CORVANE_TEST_MAIN_PROGRAM=$<TARGET_FILE:app_update_handover_child>")
endif()
