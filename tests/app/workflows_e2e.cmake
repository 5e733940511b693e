# The setup workflows with the real Drive client against the in-process emulator.
if(TARGET app_workflows_e2e_test)
  target_link_libraries(app_workflows_e2e_test PRIVATE corvane_google_emulator)
  set_tests_properties(app_workflows_e2e_test PROPERTIES TIMEOUT 180)
endif()
