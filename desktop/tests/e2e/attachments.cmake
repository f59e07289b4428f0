# An entry's encrypted attachments, end to end: quota, upload, download and delete in the panel.
add_test(NAME attachments_e2e
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/attachments_e2e.py --program $<TARGET_FILE:kelvovault>
          --cloud $<TARGET_FILE:kelvo-cloud> --screenshots ${CMAKE_BINARY_DIR}/screenshots --suite attachments)
set_tests_properties(attachments_e2e PROPERTIES LABELS "gui;e2e" TIMEOUT 600
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/gui.lsan.supp:print_suppressions=0")
