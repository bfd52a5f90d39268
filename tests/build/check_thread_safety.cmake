# Compiles each use of thread_safety_probe.cpp with clang's thread-safety
# analysis as an error, the way the module's clang build does, and checks
# that the sound one compiles without a word and every misuse is refused for
# the lock rule it breaks.
#   cmake -DCLANG=clang++-14 -DPROBE=thread_safety_probe.cpp -DINCLUDE=<build>/include
#         -DPLATFORM=platform
#         -P check_thread_safety.cmake
# Prints "thread-safety check skipped: ..." and passes when there is no
# clang; ctest reports that as skipped.
if(NOT CLANG OR NOT EXISTS "${CLANG}")
  message("thread-safety check skipped: no clang++ found (Debian package clang-14; scripts/test installs it)")
  return()
endif()

# CASE|what clang must say about it
set(misuses
  "READ_UNLOCKED|reading variable 'value' requires holding mutex 'mutex'"
  "WRITE_UNLOCKED|writing variable 'value' requires holding mutex 'mutex' exclusively"
  "REFERENCE_UNLOCKED|passing variable 'value' by reference requires holding mutex 'mutex'"
  "REQUIRES_UNLOCKED|calling function 'incrementLocked' requires holding mutex 'mutex'"
  "EXCLUDES_LOCKED|cannot call function 'increment' while mutex 'mutex' is held"
  "AFTER_LOCK_SCOPE|writing variable 'value' requires holding mutex 'mutex' exclusively"
  "STILL_HELD|mutex 'mutex' is still held at the end of function"
  "WAIT_UNLOCKED|calling function 'wait' requires holding mutex 'mutex' exclusively"
  "WAIT_ON_OTHER|' requires holding mutex 'other' exclusively"
  "HOOK_WAIT_UNLOCKED|)>' requires holding mutex 'mutex' exclusively")

function(compile_probe name)
  execute_process(
    COMMAND "${CLANG}" -std=c++17 -fsyntax-only -Wall -Wextra -Wthread-safety -Werror
            "-I${INCLUDE}" "-I${PLATFORM}" "-DZPX_PROBE_${name}" "${PROBE}"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE out
    ERROR_VARIABLE out)
  set(status "${status}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

set(failures "")
compile_probe(SOUND)
if(NOT status EQUAL 0 OR NOT out STREQUAL "")
  string(APPEND failures "the sound use did not compile cleanly (status ${status}):\n${out}\n")
endif()
foreach(row IN LISTS misuses)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 name)
  list(GET row 1 expected)
  compile_probe(${name})
  string(FIND "${out}" "${expected}" at)
  if(status EQUAL 0 OR at EQUAL -1 OR NOT out MATCHES "-Werror,-Wthread-safety")
    string(APPEND failures
      "${name}: expected the error \"${expected}\" (status ${status}):\n${out}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
list(LENGTH misuses count)
message(STATUS "${CLANG}: the sound use compiles, the ${count} misuses are refused")
