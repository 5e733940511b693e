# Tools of scripts/check-windows.sh, never shipped. One protects a seeded
# token file with the current Windows user's data protection.
add_executable(protect_file ${CMAKE_CURRENT_SOURCE_DIR}/protect_file.cpp)
corvane_warnings(protect_file)
target_compile_definitions(protect_file PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_options(protect_file PRIVATE -municode)
target_link_libraries(protect_file PRIVATE corvane_platform)

# Another tool of the check: the end of the session for one program, as
# Windows sends it at sign-out.
add_executable(end_session ${CMAKE_CURRENT_SOURCE_DIR}/end_session.cpp)
corvane_warnings(end_session)
target_compile_definitions(end_session PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_options(end_session PRIVATE -municode)

# Windows PowerShell for the program's two scripts, in Wine prefixes whose
# own runs none. Linked statically, so it needs no DLL beside it.
add_executable(powershell_stand_in ${CMAKE_CURRENT_SOURCE_DIR}/powershell_stand_in.cpp)
corvane_warnings(powershell_stand_in)
target_compile_definitions(powershell_stand_in PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_options(powershell_stand_in PRIVATE -municode -static)
target_link_libraries(powershell_stand_in PRIVATE corvane_platform wintrust crypt32 shell32)
# Under Wine, the tests that go through PowerShell need it in place first.
add_test(NAME wine_powershell_stand_in COMMAND powershell_stand_in --install-under-wine)
set_tests_properties(wine_powershell_stand_in PROPERTIES FIXTURES_SETUP wine_powershell)

# Another tool of the check: a test certificate made a trusted root.
add_executable(trust_certificate ${CMAKE_CURRENT_SOURCE_DIR}/trust_certificate.cpp)
corvane_warnings(trust_certificate)
target_compile_definitions(trust_certificate PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_options(trust_certificate PRIVATE -municode -static)
target_include_directories(trust_certificate PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(trust_certificate PRIVATE crypt32)
