# The Drive folder page's browser test loads the emulator's web view of its Drive.
if(TARGET core_drive_folder_page_test)
  target_link_libraries(core_drive_folder_page_test PRIVATE corvane_google_emulator)
endif()
