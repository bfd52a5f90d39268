# Writes the sequence diagram of each scenario with controller-sim --diagram
# and checks every diagram with Mermaid's own parser (tools/mermaid-check).
#   cmake -DPROGRAM=controller-sim -DNODE=node -DCHECKER=tools/mermaid-check
#         -DOUT=folder -DSCENARIOS=a.scn;b.scn [-DEMULATOR=WORD|WORD...]
#         -P check_diagram.cmake
# EMULATOR, where given, runs PROGRAM (a program built for another processor).
# Prints "mermaid-check skipped: ..." and passes when node or the checker's
# packages are missing; ctest reports that as skipped.
if(NOT NODE OR NOT EXISTS "${NODE}")
  message("mermaid-check skipped: node is not installed (Debian package nodejs; scripts/test installs it)")
  return()
endif()
if(NOT EXISTS "${CHECKER}/node_modules/mermaid/package.json" OR
   NOT EXISTS "${CHECKER}/node_modules/jsdom/package.json")
  message("mermaid-check skipped: the checker's packages are not installed "
          "(npm ci --prefix ${CHECKER}; scripts/test runs it)")
  return()
endif()

string(REPLACE "|" ";" program "${EMULATOR}")
list(APPEND program "${PROGRAM}")
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
set(diagrams)
foreach(scenario IN LISTS SCENARIOS)
  get_filename_component(name "${scenario}" NAME_WE)
  set(diagram "${OUT}/${name}.md")
  execute_process(
    COMMAND ${program} --quiet --diagram "${diagram}" "${scenario}"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  # A scenario outside sim/scenarios may fail on purpose (its failures are
  # drawn too); it must run. Those of sim/scenarios pass when drawn as they
  # do without a diagram.
  if(scenario MATCHES "/sim/scenarios/[^/]*$")
    set(passing "^0$")
  else()
    set(passing "^[01]$")
  endif()
  if(NOT status MATCHES "${passing}")
    message(FATAL_ERROR "${scenario}: controller-sim exited with ${status}:\n${out}${err}")
  endif()
  file(READ "${diagram}" text)
  if(NOT text MATCHES "```mermaid\nsequenceDiagram\n")
    message(FATAL_ERROR "${diagram}: no sequence diagram written:\n${text}")
  endif()
  list(APPEND diagrams "${diagram}")
endforeach()

# The checker itself must refuse what Mermaid cannot read: a label with a
# statement separator, as the diagrams would hold without their escaping.
set(refused "${OUT}/refused.mmd")
file(WRITE "${refused}" "sequenceDiagram\n  participant S as scenario\n  S->>S: a;b\n")
execute_process(
  COMMAND "${NODE}" "${CHECKER}/check.mjs" "${refused}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT status EQUAL 1)
  message(FATAL_ERROR "mermaid-check took a diagram Mermaid cannot parse (status ${status}):\n${out}${err}")
endif()

execute_process(
  COMMAND "${NODE}" "${CHECKER}/check.mjs" --type sequence ${diagrams}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Mermaid does not accept every diagram:\n${out}${err}")
endif()
message(STATUS "${out}")
