# Runs controller-sim on one scenario and checks its exit status and that its
# output (standard output and standard error together) matches a regex.
#   cmake -DPROGRAM=... -DSCENARIO=... -DSTATUS=N -DREGEX=... [-DMODULE=...] -P check_run.cmake
set(module_option)
if(DEFINED MODULE)
  set(module_option --module ${MODULE})
endif()
execute_process(
  COMMAND ${PROGRAM} --quiet ${module_option} ${SCENARIO}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
set(all "${out}${err}")
if(NOT status STREQUAL STATUS)
  message(FATAL_ERROR "exit status ${status}, expected ${STATUS}; output:\n${all}")
endif()
if(NOT all MATCHES "${REGEX}")
  message(FATAL_ERROR "output does not match '${REGEX}':\n${all}")
endif()
message(STATUS "exit status ${status}; output:\n${all}")
