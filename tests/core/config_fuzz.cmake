# A libFuzzer target for the settings reader; built only on request with clang:
#   cmake -DCORVANE_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang ...
option(CORVANE_FUZZ "Build the fuzz targets (needs clang)" OFF)
if(CORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "CORVANE_FUZZ needs clang (libFuzzer).")
  endif()
  set(fuzz_flags -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  # The settings sources are compiled into the target itself so that they carry
  # the coverage instrumentation.
  add_executable(config_fuzz
    ${PROJECT_SOURCE_DIR}/tests/fuzz/config_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/src/core/config.cpp
    ${PROJECT_SOURCE_DIR}/src/core/paths.cpp
    ${PROJECT_SOURCE_DIR}/src/core/case_fold.cpp)
  target_compile_options(config_fuzz PRIVATE ${fuzz_flags})
  target_link_options(config_fuzz PRIVATE ${fuzz_flags})
  target_include_directories(config_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(config_fuzz PRIVATE corvane_platform Qt6::Core
    nlohmann_json::nlohmann_json ICU::uc)
endif()
