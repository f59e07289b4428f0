# The project environments screen on the real program: create, set, reveal (hidden again on blur),
# edit, rename and delete.
add_test(NAME environments_e2e
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/environments_e2e.py --program $<TARGET_FILE:kelvovault>
          --cloud $<TARGET_FILE:kelvo-cloud> --screenshots ${CMAKE_BINARY_DIR}/screenshots --suite environments)
# Alone: with four suites at once an open dialog of this screen has now and then gone away before
# the test used it, a cause not yet found (the screen closes its dialog on a window blur, a hidden
# page and a change of the environments); alone it has never failed.
set_tests_properties(environments_e2e PROPERTIES LABELS "gui;e2e" TIMEOUT 600 RUN_SERIAL TRUE
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/gui.lsan.supp:print_suppressions=0")
