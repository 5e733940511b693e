# The bundle tests open the ZIP they wrote.
if(TARGET core_diagnostics_test)
  target_link_libraries(core_diagnostics_test PRIVATE PkgConfig::LIBZIP)
endif()
