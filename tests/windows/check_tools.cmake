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
