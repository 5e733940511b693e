# The stall benchmark drives the real window against the in-process emulator,
# signing in with the tests' scripted browser.
if(TARGET gui_stall_bench AND TARGET corvane_app AND TARGET corvane_google_emulator)
  target_link_libraries(gui_stall_bench PRIVATE corvane_app corvane_google_emulator
    corvane_test_support)
  target_include_directories(gui_stall_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/app)
endif()
