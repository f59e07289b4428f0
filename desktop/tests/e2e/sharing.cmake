# The share dialogs on the real program with two accounts, and a share link opened in a browser on
# the service's page.
add_test(NAME sharing_e2e
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/sharing_e2e.py --program $<TARGET_FILE:kelvovault>
          --cloud $<TARGET_FILE:kelvo-cloud> --screenshots ${CMAKE_BINARY_DIR}/screenshots --suite sharing)
set_tests_properties(sharing_e2e PROPERTIES LABELS "gui;e2e" TIMEOUT 600
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/gui.lsan.supp:print_suppressions=0")
