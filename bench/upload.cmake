# The upload benchmark runs the in-process Google emulator.
if(TARGET upload_bench AND TARGET corvane_google_emulator)
  target_link_libraries(upload_bench PRIVATE corvane_google_emulator)
endif()
