# The crash tests kill a helper process (SIGKILL; TerminateProcess on
# Windows); they need its path.
if(TARGET core_sync_engine_test)
  add_executable(queue_crash_helper ${CMAKE_CURRENT_SOURCE_DIR}/queue_crash_helper.cpp)
  corvane_warnings(queue_crash_helper)
  target_link_libraries(queue_crash_helper PRIVATE corvane_core corvane_test_support)
  add_dependencies(core_sync_engine_test queue_crash_helper)
  target_compile_definitions(core_sync_engine_test PRIVATE
    QUEUE_CRASH_HELPER="$<TARGET_FILE:queue_crash_helper>")
endif()
