# The queue window benchmark drives the window over the tests' stand-in shell.
if(TARGET upload_queue_window_bench AND TARGET corvane_app AND TARGET corvane_test_support)
  target_link_libraries(upload_queue_window_bench PRIVATE corvane_app corvane_test_support
    Qt6::Test)
  target_include_directories(upload_queue_window_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/app)
endif()
