# Runs controller-sim on one scenario and checks its exit status and that its
# output (standard output and standard error together) matches a regex.
#   cmake -DPROGRAM=... -DSCENARIO=... -DSTATUS=N -DREGEX=... [-DMODULE=...]
#         [-DOPTIONS=OPT|OPT...] [-DEMPTY=OPT] [-DINPUT=FILE|CLOSED]
#         [-DEMULATOR=WORD|WORD...] [-DUNLIKE=REGEX] [-DABSENT=FILE]
#         -P check_run.cmake
# OPTIONS are further command-line words, separated by "|"; EMPTY is an option
# given the empty text as its value. INPUT is the file standard input reads,
# or CLOSED for none at all. EMULATOR, where given, runs PROGRAM (a program
# built for another processor). UNLIKE: a regex the output must not match.
# ABSENT: a file removed before the run that must not be there after it.
string(REPLACE "|" ";" command "${EMULATOR}")
list(APPEND command ${PROGRAM} --quiet)
if(DEFINED MODULE)
  list(APPEND command --module ${MODULE})
endif()
if(DEFINED OPTIONS)
  string(REPLACE "|" ";" options "${OPTIONS}")
  list(APPEND command ${options})
endif()
if(DEFINED ABSENT)
  file(REMOVE ${ABSENT})
endif()
set(input)
if(INPUT STREQUAL "CLOSED")
  find_program(SH sh REQUIRED)
  set(command ${SH} -c "exec \"$@\" <&-" sh ${command})
elseif(DEFINED INPUT)
  set(input INPUT_FILE ${INPUT})
endif()
# A list drops empty elements, so the empty value is written out here.
if(DEFINED EMPTY)
  execute_process(COMMAND ${command} ${EMPTY} "" ${SCENARIO} ${input}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
else()
  execute_process(COMMAND ${command} ${SCENARIO} ${input}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
endif()
set(all "${out}${err}")
if(NOT status STREQUAL STATUS)
  message(FATAL_ERROR "exit status ${status}, expected ${STATUS}; output:\n${all}")
endif()
if(NOT all MATCHES "${REGEX}")
  message(FATAL_ERROR "output does not match '${REGEX}':\n${all}")
endif()
if(DEFINED UNLIKE AND all MATCHES "${UNLIKE}")
  message(FATAL_ERROR "output matches '${UNLIKE}', which it must not:\n${all}")
endif()
if(DEFINED ABSENT AND EXISTS ${ABSENT})
  message(FATAL_ERROR "the run left ${ABSENT} behind; output:\n${all}")
endif()
message(STATUS "exit status ${status}; output:\n${all}")
