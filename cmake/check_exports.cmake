# cmake -DNM=nm -DLIBRARY=FILE [-DEXPORT=GetVor2Module] -P check_exports.cmake
# Fails unless LIBRARY's dynamic symbol table defines EXPORT alone. NM is the
# nm for the library's target (CMAKE_NM), so cross builds are checked too.
# A library that fails is removed, so that the next build links and checks it
# again instead of taking it as done.
if(NOT EXPORT)
  set(EXPORT GetVor2Module)
endif()
if(NOT NM OR NOT LIBRARY)
  message(FATAL_ERROR "check_exports.cmake: give -DNM=nm and -DLIBRARY=file")
endif()
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE symbols ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} -D failed on ${LIBRARY}: ${errors}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names ${name})
endforeach()
if(NOT names STREQUAL EXPORT)
  file(REMOVE ${LIBRARY})
  message(FATAL_ERROR "${LIBRARY} must export ${EXPORT} alone; it exports: ${names}")
endif()
message(STATUS "${LIBRARY} exports ${EXPORT} alone")
