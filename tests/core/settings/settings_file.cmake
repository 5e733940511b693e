# The settings tests read their fixtures from the source tree.
if(TARGET core_settings_file_test)
  target_compile_definitions(core_settings_file_test PRIVATE
    CORVANE_CONFIG_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/config")
endif()
