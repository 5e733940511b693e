# The Drive client and sign-in tests run against the in-process Google emulator.
foreach(emulator_test core_drive_client_test core_google_sign_in_test)
  if(TARGET ${emulator_test})
    target_link_libraries(${emulator_test} PRIVATE corvane_google_emulator)
  endif()
endforeach()
