# The main page end to end: the real program under WebKitWebDriver against the development
# cloud service (test hooks on for the request counter).
add_test(NAME main_page_e2e
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/main_page_e2e.py --program $<TARGET_FILE:kelvovault>
          --cloud $<TARGET_FILE:kelvo-cloud> --screenshots ${CMAKE_BINARY_DIR}/screenshots)
set_tests_properties(main_page_e2e PROPERTIES LABELS "gui;e2e" TIMEOUT 900
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/gui.lsan.supp:print_suppressions=0")
