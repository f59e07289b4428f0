# Typing with real X key events (xdotool) into the real program under a window manager, on a
# machine made busy by a CPU hog: the editor's title and the sign-up fields keep what was typed.
add_test(NAME typing_e2e
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/typing_e2e.py --program $<TARGET_FILE:kelvovault>
          --cloud $<TARGET_FILE:kelvo-cloud> --screenshots ${CMAKE_BINARY_DIR}/screenshots --suite typing)
# It loads every core on purpose, so it runs alone: no other test shares the machine with its hog.
set_tests_properties(typing_e2e PROPERTIES LABELS "gui;e2e" TIMEOUT 900 RUN_SERIAL TRUE
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/gui.lsan.supp:print_suppressions=0")
