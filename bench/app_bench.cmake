# The shell's benchmarks drive the real window, so they link the app library.
foreach(app_bench startup_bench idle_cpu_bench activity_memory_bench)
  if(TARGET ${app_bench} AND TARGET corvane_app)
    target_link_libraries(${app_bench} PRIVATE corvane_app)
    target_compile_definitions(${app_bench} PRIVATE
      CORVANE_APP_EXECUTABLE="${CORVANE_APP_DIR}/Corvane")
    add_dependencies(${app_bench} Corvane)
  endif()
endforeach()
