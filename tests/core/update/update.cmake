# The update tests share a local HTTPS server and a throw-away CA; the signer
# test signs copies of a tiny Windows program built here with mingw-w64.
add_library(corvane_update_test_support STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/update_test_support.cpp)
corvane_warnings(corvane_update_test_support)
target_include_directories(corvane_update_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(corvane_update_test_support PUBLIC corvane_core corvane_test_support OpenSSL::SSL OpenSSL::Crypto)
if(WIN32)
  target_link_libraries(corvane_update_test_support PUBLIC crypt32)
endif()
foreach(update_test core_update_manifest_test core_update_download_test core_update_signer_test)
  if(TARGET ${update_test})
    target_link_libraries(${update_test} PRIVATE corvane_update_test_support)
  endif()
endforeach()

find_program(CORVANE_MINGW_GCC NAMES x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-gcc)
set(tiny_installer "")
if(CORVANE_MINGW_GCC AND TARGET core_update_signer_test)
  set(tiny_installer ${CMAKE_CURRENT_BINARY_DIR}/tiny-installer.exe)
  add_custom_command(OUTPUT ${tiny_installer}
    COMMAND ${CORVANE_MINGW_GCC} -O2 -s -o ${tiny_installer}
            ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/tiny_installer.c
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/tiny_installer.c
    COMMENT "Building the tiny Windows program for the signer tests")
  add_custom_target(corvane_tiny_installer DEPENDS ${tiny_installer})
  add_dependencies(core_update_signer_test corvane_tiny_installer)
endif()
if(TARGET core_update_signer_test)
  target_compile_definitions(core_update_signer_test PRIVATE
    CORVANE_TINY_INSTALLER="${tiny_installer}")
endif()
# A Windows program cannot wait on the Linux osslsigncode, so the Windows
# build signs its copies while it builds, and the test asks Windows about them
# through PowerShell (Wine's own runs no script: the stand-in plays it).
if(WIN32 AND tiny_installer AND TARGET core_update_signer_test)
  set(signed_fixtures ${CMAKE_CURRENT_BINARY_DIR}/signed)
  add_custom_command(OUTPUT ${signed_fixtures}/publisher.exe
    COMMAND ${CMAKE_COMMAND} -DINPUT=${tiny_installer} -DFOLDER=${signed_fixtures}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/sign_fixtures.cmake
    DEPENDS ${tiny_installer} ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/sign_fixtures.cmake
            ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/signing_tools.cmake
    COMMENT "Signing the Windows signer test's installers")
  add_custom_target(corvane_signed_fixtures DEPENDS ${signed_fixtures}/publisher.exe)
  add_dependencies(core_update_signer_test corvane_signed_fixtures)
  target_compile_definitions(core_update_signer_test PRIVATE
    CORVANE_SIGNED_FIXTURES="${signed_fixtures}")
  set_tests_properties(core_update_signer_test PROPERTIES FIXTURES_REQUIRED wine_powershell)
endif()

# On Windows the hand-over test starts a real Windows program as the installer.
if(WIN32 AND CORVANE_MINGW_GCC AND TARGET core_update_download_test)
  set(marking_installer ${CMAKE_CURRENT_BINARY_DIR}/marking-installer.exe)
  add_custom_command(OUTPUT ${marking_installer}
    COMMAND ${CORVANE_MINGW_GCC} -O2 -s -o ${marking_installer}
            ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/marking_installer.c
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/marking_installer.c
    COMMENT "Building the Windows installer stand-in for the hand-over test")
  add_custom_target(corvane_marking_installer DEPENDS ${marking_installer})
  add_dependencies(core_update_download_test corvane_marking_installer)
  target_compile_definitions(core_update_download_test PRIVATE
    CORVANE_MARKING_INSTALLER="${marking_installer}")
endif()
# It once waited forever under Wine on a reply that outlived its test; a
# bound keeps any such wait from holding up the whole run.
if(TARGET core_update_download_test)
  set_tests_properties(core_update_download_test PROPERTIES TIMEOUT 120)
endif()
