# Two devices of one account editing the same items through their pages, with the service up and
# down: no edit is lost to the saves that follow it (a seeded random sequence included).
add_test(NAME two_devices_e2e
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/two_devices_e2e.py --program $<TARGET_FILE:kelvovault>
          --cloud $<TARGET_FILE:kelvo-cloud> --screenshots ${CMAKE_BINARY_DIR}/screenshots --suite two_devices)
set_tests_properties(two_devices_e2e PROPERTIES LABELS "gui;e2e" TIMEOUT 900
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/gui.lsan.supp:print_suppressions=0")
