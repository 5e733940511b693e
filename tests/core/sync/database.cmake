# The database tests read the file behind the queue's back.
if(TARGET core_database_test)
  target_link_libraries(core_database_test PRIVATE SQLite::SQLite3)
endif()
