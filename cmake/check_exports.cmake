# cmake -DNM=nm -DLIBRARY=FILE [-DEXPORT=GetVor2Module] [-DREMOVE_ON_FAILURE=ON]
#       -P check_exports.cmake
# cmake -DOBJDUMP=objdump -DLIBRARY=FILE.dll [-DEXPORT=...] [-DREMOVE_ON_FAILURE=ON]
#       -P check_exports.cmake
# Fails unless LIBRARY exports EXPORT alone: an ELF library's dynamic symbol
# table read with NM, or a Windows DLL's export table read with OBJDUMP -p
# (every entry of its address table, named or by ordinal only). NM or OBJDUMP
# is the one for the library's target (CMAKE_NM, CMAKE_OBJDUMP), so cross
# builds are checked too. A PE file given to NM is refused: nm lists none of
# its exports. With REMOVE_ON_FAILURE (the build's own check, right after
# the link) a library that fails is removed, so that the next build links
# and checks it again instead of taking it as done; the tests and scripts
# never remove what they check.
cmake_minimum_required(VERSION 3.25)
if(NOT EXPORT)
  set(EXPORT GetVor2Module)
endif()
if(NOT LIBRARY OR (NOT NM AND NOT OBJDUMP))
  message(FATAL_ERROR "check_exports.cmake: give -DNM=nm (or -DOBJDUMP=objdump for a DLL) and -DLIBRARY=file")
endif()
set(names "")
if(OBJDUMP)
  execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY}
    OUTPUT_VARIABLE dump ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p failed on ${LIBRARY}: ${errors}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${dump}")
  set(section "")
  set(entries 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^Export Address Table")
      set(section addresses)
    elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
      set(section names)
    elseif(NOT line MATCHES "^\t")
      set(section "")
    elseif(section STREQUAL "addresses" AND line MATCHES "^\t\\[ *[0-9]+\\] ")
      math(EXPR entries "${entries} + 1")
    elseif(section STREQUAL "names" AND line MATCHES "^\t\\[ *[0-9]+\\] (.+)$")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(LENGTH names named)
  if(NOT entries EQUAL named)
    math(EXPR unnamed "${entries} - ${named}")
    list(APPEND names "(${unnamed} by ordinal only)")
  endif()
else()
  file(READ ${LIBRARY} magic LIMIT 2 HEX)
  if(magic STREQUAL "4d5a")
    message(FATAL_ERROR "${LIBRARY} is a Windows DLL: its exports are read with -DOBJDUMP=objdump, not nm")
  endif()
  execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
    OUTPUT_VARIABLE symbols ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} -D failed on ${LIBRARY}: ${errors}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^.* " "" name "${line}")
    list(APPEND names ${name})
  endforeach()
endif()
if(NOT names STREQUAL EXPORT)
  if(REMOVE_ON_FAILURE)
    file(REMOVE ${LIBRARY})
  endif()
  message(FATAL_ERROR "${LIBRARY} must export ${EXPORT} alone; it exports: ${names}")
endif()
message(STATUS "${LIBRARY} exports ${EXPORT} alone")
