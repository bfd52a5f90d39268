# Checks what a seed promises, on controller-sim itself:
#   cmake -DPROGRAM=... -DRACING=FILE -DORDER_DEPENDENT=FILE -DWORK=DIR
#         [-DEMULATOR=WORD|WORD...] -P check_schedule.cmake
# - RACING (a scenario whose threads race) twice under one seed: the same
#   transcript byte for byte, the state folder's path aside; under ten seeds:
#   more than one order. The seed is in the transcript's first lines and in
#   the JUnit report.
# - ORDER_DEPENDENT (an expectation that holds only in some orders): --explore
#   finds a failing seed and names the command that replays it; the replay
#   fails the same way, with the same transcript.
string(REPLACE "|" ";" emulator "${EMULATOR}")
file(MAKE_DIRECTORY ${WORK})

# run(OUT STATUS ARGS...): the output with the state folder's path as {state}.
function(run out_var status_var)
  execute_process(COMMAND ${emulator} ${PROGRAM} ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "/[^ \n\"]*controller-sim-[A-Za-z0-9]+" "{state}" out "${out}${err}")
  set(${out_var} "${out}" PARENT_SCOPE)
  set(${status_var} "${status}" PARENT_SCOPE)
endfunction()

run(first status --schedule 7 --junit ${WORK}/seed7.xml ${RACING})
run(second status2 --schedule 7 ${RACING})
if(NOT status EQUAL 0 OR NOT status2 EQUAL 0)
  message(FATAL_ERROR "--schedule 7 ${RACING}: exit status ${status} and ${status2}:\n${first}")
endif()
if(NOT first STREQUAL second)
  file(WRITE ${WORK}/first.txt "${first}")
  file(WRITE ${WORK}/second.txt "${second}")
  message(FATAL_ERROR "--schedule 7 gave two transcripts: ${WORK}/first.txt, ${WORK}/second.txt")
endif()
if(NOT first MATCHES "^[^\n]*\n[^\n]*\nmain controller-sim: schedule seed 7 \\(random walk\\)\n")
  message(FATAL_ERROR "the seed is not in the transcript's first lines:\n${first}")
endif()
file(READ ${WORK}/seed7.xml report)
if(NOT report MATCHES "<property name=\"schedule\" value=\"7 \\(random walk\\)\"/>")
  message(FATAL_ERROR "the seed is not in the JUnit report:\n${report}")
endif()

set(orders)
foreach(seed RANGE 0 9)
  run(out status --schedule ${seed} ${RACING})
  string(REGEX REPLACE "main controller-sim: schedule seed [^\n]*\n" "" out "${out}")
  string(MD5 digest "${out}")
  list(APPEND orders ${digest})
endforeach()
list(REMOVE_DUPLICATES orders)
list(LENGTH orders count)
if(count LESS 2)
  message(FATAL_ERROR "ten seeds gave one order of ${RACING}")
endif()

run(explored status --quiet --explore 200 ${ORDER_DEPENDENT})
if(NOT status EQUAL 1)
  message(FATAL_ERROR "--explore 200: exit status ${status}, expected 1:\n${explored}")
endif()
if(NOT explored MATCHES "replay: controller-sim --schedule ([0-9]+) [^\n]*\n")
  message(FATAL_ERROR "--explore names no replay:\n${explored}")
endif()
set(seed ${CMAKE_MATCH_1})
run(replayed status --quiet --schedule ${seed} ${ORDER_DEPENDENT})
if(NOT status EQUAL 1)
  message(FATAL_ERROR "the replay of seed ${seed}: exit status ${status}, expected 1:\n${replayed}")
endif()
string(REGEX REPLACE "main EXPLORE [^\n]*\n" "" failing "${explored}")
if(NOT failing STREQUAL replayed)
  message(FATAL_ERROR "the replay of seed ${seed} differs:\n${failing}\n--- replay:\n${replayed}")
endif()
