# The unlock window's page, end to end: the real program and the development cloud service.
add_test(NAME unlock_page_e2e
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/unlock_page_e2e.py --program $<TARGET_FILE:kelvovault>
    --cloud $<TARGET_FILE:kelvo-cloud> --screenshots ${CMAKE_BINARY_DIR}/screenshots)
set_tests_properties(unlock_page_e2e PROPERTIES LABELS "gui;e2e" TIMEOUT 600
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/gui.lsan.supp:print_suppressions=0")
