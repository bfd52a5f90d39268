# Checks that every committed diagram in docs/diagrams is what its scenario
# draws today: each page's heading names the scenario (as scripts/diagrams
# gives it, relative to the source folder), which is run again with
# controller-sim --diagram from the source folder and compared byte for byte.
#   cmake -DPROGRAM=controller-sim -DSOURCE=checkout -DOUT=folder
#         [-DEMULATOR=WORD|WORD...] -P check_committed_diagrams.cmake
# EMULATOR, where given, runs PROGRAM (a program built for another processor).
# Fails naming each diagram that differs, with the difference; scripts/diagrams
# draws them again.
file(GLOB pages "${SOURCE}/docs/diagrams/*.md")
list(REMOVE_ITEM pages "${SOURCE}/docs/diagrams/README.md")
if(NOT pages)
  message(FATAL_ERROR "no diagram in ${SOURCE}/docs/diagrams")
endif()
string(REPLACE "|" ";" program "${EMULATOR}")
list(APPEND program "${PROGRAM}")
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
set(stale "")
foreach(page IN LISTS pages)
  get_filename_component(name "${page}" NAME)
  file(STRINGS "${page}" heading LIMIT_COUNT 1)
  if(NOT heading MATCHES "^# (sim/scenarios/[A-Za-z0-9_.-]+[.]scn)$")
    message(FATAL_ERROR "docs/diagrams/${name}: its first line names no scenario "
                        "(\"# sim/scenarios/NAME.scn\"): '${heading}'")
  endif()
  set(scenario "${CMAKE_MATCH_1}")
  if(NOT EXISTS "${SOURCE}/${scenario}")
    message(FATAL_ERROR "docs/diagrams/${name}: its scenario ${scenario} does not exist")
  endif()
  set(drawn "${OUT}/${name}")
  execute_process(
    COMMAND ${program} --quiet --diagram "${drawn}" "${scenario}"
    WORKING_DIRECTORY "${SOURCE}"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${scenario}: controller-sim exited with ${status}:\n${out}${err}")
  endif()
  file(READ "${page}" committed)
  file(READ "${drawn}" today)
  if(NOT committed STREQUAL today)
    # The difference goes to the output as diff prints it.
    execute_process(COMMAND diff -u "${page}" "${drawn}")
    string(APPEND stale "docs/diagrams/${name} is not what ${scenario} draws today (the difference is above).\n")
  endif()
endforeach()
if(stale)
  message(FATAL_ERROR "${stale}scripts/diagrams draws the diagrams again.")
endif()
list(LENGTH pages count)
message(STATUS "${count} committed diagrams are what their scenarios draw")
