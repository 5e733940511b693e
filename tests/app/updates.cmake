# The update flow runs against the local HTTPS server of the core's update tests.
if(TARGET app_updates_workflow_test AND TARGET corvane_update_test_support)
  target_link_libraries(app_updates_workflow_test PRIVATE corvane_update_test_support)
endif()

# The hand-over end to end: the built launcher starts a main program made of
# the real window (its questions answered by script), which downloads from the
# local server, exits 23, and leaves the installer to start once both are gone.
if(TARGET app_update_handover_e2e_test AND TARGET corvane_update_test_support)
  add_executable(app_update_handover_child ${CMAKE_CURRENT_SOURCE_DIR}/update_handover_child.cpp)
  corvane_warnings(app_update_handover_child)
  target_include_directories(app_update_handover_child PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(app_update_handover_child PRIVATE corvane_app corvane_test_support
    Qt6::Test)
  target_link_libraries(app_update_handover_e2e_test PRIVATE corvane_update_test_support)
  add_dependencies(app_update_handover_e2e_test CorvaneLauncher app_update_handover_child)
  set_property(TEST app_update_handover_e2e_test APPEND PROPERTY ENVIRONMENT
    "CORVANE_TEST_LAUNCHER=$<TARGET_FILE:CorvaneLauncher>"
    "CORVANE_TEST_MAIN_PROGRAM=$<TARGET_FILE:app_update_handover_child>")
  if(WIN32)
    # On Windows the installer is a Windows program, signed here as a release
    # is, and the manifest names its signer, so the download goes through the
    # system's signature check as well.
    find_program(CORVANE_MINGW_CC NAMES x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-gcc
      REQUIRED)
    set(handover_installer ${CMAKE_CURRENT_BINARY_DIR}/handover-installer.exe)
    set(signed_installer ${CMAKE_CURRENT_BINARY_DIR}/handover-installer-signed.exe)
    add_custom_command(OUTPUT ${signed_installer} ${CMAKE_CURRENT_BINARY_DIR}/test-signer.pem
      COMMAND ${CORVANE_MINGW_CC} -O2 -s -o ${handover_installer}
              ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/handover_installer.c
      COMMAND ${CMAKE_COMMAND} -DINPUT=${handover_installer} -DOUTPUT=${signed_installer}
              -DFOLDER=${CMAKE_CURRENT_BINARY_DIR}
              -P ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/sign_test_installer.cmake
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/handover_installer.c
              ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/sign_test_installer.cmake
              ${PROJECT_SOURCE_DIR}/tests/core/update/fixtures/signing_tools.cmake
      COMMENT "Building and signing the installer of the hand-over test")
    add_custom_target(corvane_handover_installer DEPENDS ${signed_installer})
    add_dependencies(app_update_handover_e2e_test corvane_handover_installer)
    set_property(TEST app_update_handover_e2e_test APPEND PROPERTY ENVIRONMENT
      "CORVANE_TEST_SIGNED_INSTALLER=${signed_installer}"
      "CORVANE_TEST_SIGNER_CERTIFICATE=${CMAKE_CURRENT_BINARY_DIR}/test-signer.pem")
    # Wine's own PowerShell runs no script; the test stand-in takes its place.
    set_tests_properties(app_update_handover_e2e_test PROPERTIES FIXTURES_REQUIRED wine_powershell)
  endif()
endif()
