# The emulator program test starts the built google-emulator and checks its
# manifest with the core's update service over the update tests' local CA.
if(TARGET tools_emulator_program_test)
  add_dependencies(tools_emulator_program_test google-emulator)
  target_compile_definitions(tools_emulator_program_test PRIVATE
    CORVANE_EMULATOR_PROGRAM="$<TARGET_FILE:google-emulator>")
  target_link_libraries(tools_emulator_program_test PRIVATE corvane_core
    corvane_update_test_support OpenSSL::Crypto)
endif()
