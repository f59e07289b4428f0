# The security screen on the real program: the scan, the breached-password check against the
# service's range route (and with a range service that cannot be reached), findings and audit.
add_test(NAME security_e2e
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/security_e2e.py --program $<TARGET_FILE:kelvovault>
          --cloud $<TARGET_FILE:kelvo-cloud> --screenshots ${CMAKE_BINARY_DIR}/screenshots --suite security)
set_tests_properties(security_e2e PROPERTIES LABELS "gui;e2e" TIMEOUT 600
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/gui.lsan.supp:print_suppressions=0")
