# The upload benchmark runs the in-process Google emulator and signs in
# through the scripted browser.
if(TARGET upload_bench AND TARGET corvane_google_emulator)
  target_link_libraries(upload_bench PRIVATE corvane_google_emulator corvane_test_support)
endif()
