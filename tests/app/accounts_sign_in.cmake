# The window's Google sign-in runs against the in-process emulator.
if(TARGET app_accounts_sign_in_test)
  target_link_libraries(app_accounts_sign_in_test PRIVATE corvane_google_emulator)
endif()
