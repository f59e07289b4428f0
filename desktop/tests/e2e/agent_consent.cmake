# A stand-in agent against the real program's bridge: registration authorized in the page, a
# credential request shown exactly as it runs, approved once, denied, and run from the unlock
# window's card after an unlock.
add_test(NAME agent_consent_e2e
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/agent_consent_e2e.py --program $<TARGET_FILE:kelvovault>
    --cloud $<TARGET_FILE:kelvo-cloud> --screenshots ${CMAKE_BINARY_DIR}/screenshots)
set_tests_properties(agent_consent_e2e PROPERTIES LABELS "gui;e2e" TIMEOUT 600
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/gui.lsan.supp:print_suppressions=0")
