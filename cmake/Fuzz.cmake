# The fuzz build (-DCORVANE_FUZZ=ON, clang only; scripts/fuzz.sh makes it in
# build-fuzz/): every library of this build, the core's subsystem libraries
# first of all, is compiled with libFuzzer's coverage instrumentation and
# with AddressSanitizer and UndefinedBehaviorSanitizer, so the fuzz targets
# in tests/fuzz link the same libraries the program does, from their own
# source lists. Undefined behaviour stops the run like a crash.
option(CORVANE_FUZZ "Build the fuzz targets with libFuzzer and the sanitizers (needs clang)" OFF)
if(CORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "CORVANE_FUZZ needs clang and clang++ (libFuzzer).")
  endif()
  set(CORVANE_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  add_compile_options(-fsanitize=fuzzer-no-link ${CORVANE_SANITIZERS})
  add_link_options(${CORVANE_SANITIZERS})
endif()
