# The picker's end-to-end test serves the stand-in Picker from the in-process
# emulator to a real headless browser.
if(TARGET app_destination_e2e_test)
  target_link_libraries(app_destination_e2e_test PRIVATE corvane_google_emulator)
  set_tests_properties(app_destination_e2e_test PROPERTIES TIMEOUT 180)
endif()
