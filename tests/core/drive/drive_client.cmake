# The Drive client tests run against the in-process Google emulator.
if(TARGET core_drive_client_test)
  target_link_libraries(core_drive_client_test PRIVATE corvane_google_emulator)
endif()
