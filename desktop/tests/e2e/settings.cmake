# The settings dialog on the real program with two devices: sync, devices and pairing codes, the
# master password, updates, language, start at login and the account removal.
add_test(NAME settings_e2e
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/settings_e2e.py --program $<TARGET_FILE:kelvovault>
          --cloud $<TARGET_FILE:kelvo-cloud> --screenshots ${CMAKE_BINARY_DIR}/screenshots --suite settings)
set_tests_properties(settings_e2e PROPERTIES LABELS "gui;e2e" TIMEOUT 600
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/gui.lsan.supp:print_suppressions=0")
