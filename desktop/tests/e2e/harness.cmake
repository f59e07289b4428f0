# Self-test of the end-to-end harness (kelvo_e2e.py) on the built-in pages.
add_test(NAME runtime_e2e_harness
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/harness_e2e.py --program $<TARGET_FILE:kelvovault>
    --cloud $<TARGET_FILE:kelvo-cloud> --screenshots ${CMAKE_BINARY_DIR}/screenshots --suite harness)
set_tests_properties(runtime_e2e_harness PROPERTIES LABELS "gui;e2e" TIMEOUT 300
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/gui.lsan.supp:print_suppressions=0")
