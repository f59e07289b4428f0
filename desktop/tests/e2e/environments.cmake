# The project environments screen on the real program: create, set, reveal (hidden again on blur),
# edit, rename and delete.
add_test(NAME environments_e2e
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/environments_e2e.py --program $<TARGET_FILE:kelvovault>
          --cloud $<TARGET_FILE:kelvo-cloud> --screenshots ${CMAKE_BINARY_DIR}/screenshots --suite environments)
set_tests_properties(environments_e2e PROPERTIES LABELS "gui;e2e" TIMEOUT 600
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/gui.lsan.supp:print_suppressions=0")
