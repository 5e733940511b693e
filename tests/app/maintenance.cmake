# The maintenance test reads the exported bundle back with libzip.
if(TARGET app_maintenance_workflow_test)
  target_link_libraries(app_maintenance_workflow_test PRIVATE PkgConfig::LIBZIP)
endif()
