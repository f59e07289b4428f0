# Pure front-end modules, tested with node's own test runner (every *.test.mjs in the folder).
find_program(KELVO_NODE_EXE node)
if(KELVO_NODE_EXE)
  add_test(NAME ui_node_tests COMMAND ${KELVO_NODE_EXE} --test ${CMAKE_SOURCE_DIR}/desktop/ui/test/)
  set_tests_properties(ui_node_tests PROPERTIES LABELS "ui" TIMEOUT 120)
else()
  message(WARNING "node not found: ui_node_tests is not registered")
endif()
