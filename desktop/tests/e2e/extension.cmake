# A stand-in browser extension against the real program's bridge: pairing approved in the page,
# autofill on a 10,000-entry vault, save, generate, lock and unlock.
add_test(NAME extension_e2e
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/extension_e2e.py --program $<TARGET_FILE:kelvovault>
    --cloud $<TARGET_FILE:kelvo-cloud> --screenshots ${CMAKE_BINARY_DIR}/screenshots)
set_tests_properties(extension_e2e PROPERTIES LABELS "gui;e2e" TIMEOUT 600
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/gui.lsan.supp:print_suppressions=0")
