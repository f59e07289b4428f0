# What stays in the memory of the program's processes after a lock, and core files on a crash.
add_test(NAME memory_after_lock_e2e
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/memory_after_lock_e2e.py --program $<TARGET_FILE:kelvovault>
    --cloud $<TARGET_FILE:kelvo-cloud> --screenshots ${CMAKE_BINARY_DIR}/screenshots)
set_tests_properties(memory_after_lock_e2e PROPERTIES LABELS "gui;e2e" TIMEOUT 600
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/gui.lsan.supp:print_suppressions=0")
