# The engine tests fail the queue's writes behind the engine's back.
if(TARGET core_sync_engine_test)
  target_link_libraries(core_sync_engine_test PRIVATE SQLite::SQLite3)
endif()
