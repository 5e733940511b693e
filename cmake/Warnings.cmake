# Project-wide warning flags; CI turns them into errors with -DCORVANE_WERROR=ON.
function(corvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 reports std::string's operator+ as an overlapping memcpy when
    # optimising (a known false positive of that release).
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(CORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
