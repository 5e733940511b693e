# The end-to-end monitoring test serves Google from the in-process emulator
# to the built program.
if(TARGET app_monitoring_e2e_test)
  target_link_libraries(app_monitoring_e2e_test PRIVATE corvane_google_emulator)
  set_tests_properties(app_monitoring_e2e_test PROPERTIES TIMEOUT 180)
endif()
