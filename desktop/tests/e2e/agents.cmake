# The developer screen and its agents panel on the real program, with a stand-in agent on the
# real bridge: pairing approved and denied in the page, configurations, copy, trust, revocation,
# the audit table and the settings' "agents" tab.
add_test(NAME agents_e2e
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/agents_e2e.py --program $<TARGET_FILE:kelvovault>
          --cloud $<TARGET_FILE:kelvo-cloud> --screenshots ${CMAKE_BINARY_DIR}/screenshots --suite agents)
set_tests_properties(agents_e2e PROPERTIES LABELS "gui;e2e" TIMEOUT 600
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/gui.lsan.supp:print_suppressions=0")
