# The vault workbench, end to end: items, history, search, favourites, clipboard clear, CSV
# import, one-time codes and a 10,000-entry list, with screenshots of its screens.
add_test(NAME workbench_e2e
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/workbench_e2e.py --program $<TARGET_FILE:kelvovault>
          --cloud $<TARGET_FILE:kelvo-cloud> --screenshots ${CMAKE_BINARY_DIR}/screenshots --suite workbench)
set_tests_properties(workbench_e2e PROPERTIES LABELS "gui;e2e" TIMEOUT 900
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/gui.lsan.supp:print_suppressions=0")
