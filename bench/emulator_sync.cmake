# The sync benchmark runs the real engine and Drive client against the
# in-process Google emulator, signing in through the scripted browser.
if(TARGET emulator_sync_bench AND TARGET corvane_google_emulator)
  target_link_libraries(emulator_sync_bench PRIVATE corvane_google_emulator corvane_test_support)
endif()
# The disk writes benchmark syncs through the emulator as well.
if(TARGET disk_writes_bench AND TARGET corvane_google_emulator)
  target_link_libraries(disk_writes_bench PRIVATE corvane_google_emulator corvane_test_support)
endif()
