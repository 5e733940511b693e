# The upload integrity tests run the engine and the Drive client against the
# in-process emulator, and kill a helper process in the middle of an upload.
if(TARGET core_upload_integrity_test)
  target_link_libraries(core_upload_integrity_test PRIVATE corvane_google_emulator)
  if(TARGET queue_crash_helper)
    add_dependencies(core_upload_integrity_test queue_crash_helper)
    target_compile_definitions(core_upload_integrity_test PRIVATE
      QUEUE_CRASH_HELPER="$<TARGET_FILE:queue_crash_helper>")
  endif()
endif()
