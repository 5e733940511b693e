# The settings tests read their fixtures from the source tree.
if(TARGET core_config_test)
  target_compile_definitions(core_config_test PRIVATE
    CORVANE_CONFIG_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/config")
endif()
