cmake_minimum_required(VERSION 3.25)
# Fails unless each configure-time probe of the platform
# (cmake/platform_probes/LIB.cpp) uses every symbol the module library takes
# from that library: otherwise a controller's library lacking it would pass
# configure and stop only the link. Reads the symbols with the target's nm,
# or for Windows DLLs their export and import tables with the target's
# objdump -p.
#   cmake -DNM=nm -DMODULE=module.so -DLIBRARIES=lib1.so|... -DPROBES=probe1|...
#         -P check_platform_probes.cmake
#   cmake -DOBJDUMP=objdump -DMODULE=module.dll -DLIBRARIES=lib1.dll|... ...
# LIBRARIES are the stand-ins, PROBES the probes built against them, in the
# same order, each list separated by "|".
foreach(var MODULE LIBRARIES PROBES)
  if(NOT ${var})
    message(FATAL_ERROR "check_platform_probes.cmake: -D${var}=... is missing")
  endif()
endforeach()
if(NOT NM AND NOT OBJDUMP)
  message(FATAL_ERROR "check_platform_probes.cmake: -DNM=... or -DOBJDUMP=... is missing")
endif()

# pe_symbols(VAR FILE OPTION): what a DLL exports (--defined-only) or imports
# (--undefined-only) by name, from objdump -p.
function(pe_symbols var file option)
  execute_process(COMMAND ${OBJDUMP} -p ${file}
    OUTPUT_VARIABLE dump RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${file} failed: ${err}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${dump}")
  set(section "")
  set(names "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
      set(section exports)
    elseif(line MATCHES "^\tDLL Name: ")
      set(section imports)
    elseif(NOT line MATCHES "^\t")
      set(section "")
    elseif(option STREQUAL "--defined-only" AND section STREQUAL "exports"
           AND line MATCHES "^\t\\[ *[0-9]+\\] (.+)$")
      list(APPEND names "${CMAKE_MATCH_1}")
    elseif(option STREQUAL "--undefined-only" AND section STREQUAL "imports"
           AND line MATCHES "^\t[0-9a-f]+\t +[0-9]+ +([^ ]+)$")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${var} "${names}" PARENT_SCOPE)
endfunction()

# symbols(VAR FILE OPTION...): the dynamic symbols nm lists with OPTIONs.
function(symbols var file)
  if(OBJDUMP)
    pe_symbols(out ${file} ${ARGN})
    set(${var} "${out}" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND ${NM} -D --format=just-symbols ${ARGN} ${file}
    OUTPUT_VARIABLE out RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} -D ${file} failed: ${err}")
  endif()
  string(REGEX REPLACE "@[^\n]*" "" out "${out}")
  string(REGEX REPLACE "\n$" "" out "${out}")
  string(REPLACE "\n" ";" out "${out}")
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

symbols(needed ${MODULE} --undefined-only)
string(REPLACE "|" ";" libraries "${LIBRARIES}")
string(REPLACE "|" ";" probes "${PROBES}")
set(missing "")
set(checked 0)
foreach(library probe IN ZIP_LISTS libraries probes)
  symbols(defined ${library} --defined-only)
  symbols(used ${probe} --undefined-only)
  foreach(symbol IN LISTS needed)
    if(symbol IN_LIST defined)
      math(EXPR checked "${checked} + 1")
      if(NOT symbol IN_LIST used)
        get_filename_component(name ${library} NAME)
        list(APPEND missing "${symbol} (from ${name}) is not used by ${probe}")
      endif()
    endif()
  endforeach()
endforeach()
if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "The module uses platform symbols its probes do not:\n  ${text}")
endif()
if(checked EQUAL 0)
  message(FATAL_ERROR "${MODULE} takes no symbol from the platform's libraries: nothing checked")
endif()
message(STATUS "the probes use all ${checked} platform symbols the module uses")
