# The sign-in tests run against the in-process Google emulator.
if(TARGET core_google_sign_in_test)
  target_link_libraries(core_google_sign_in_test PRIVATE corvane_google_emulator)
endif()
