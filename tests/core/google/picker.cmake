# The picker's browser test loads the emulator's Picker stand-in.
if(TARGET core_picker_test)
  target_link_libraries(core_picker_test PRIVATE corvane_google_emulator)
endif()
