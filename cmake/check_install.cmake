# cmake -DBUILD=DIR -DSTAGE=DIR -DMODULE_DIR=DIR -DLIBRARY_NAME=NAME -DNM=nm
#       [-DBESIDE=NAME|...] -P check_install.cmake
# Installs the build folder BUILD with --strip into the empty folder STAGE
# (as DESTDIR, prefix /usr) and fails unless it installed the module library
# alone, as MODULE_DIR/LIBRARY_NAME, without a symbol table, and the files
# BESIDE it (a Windows DLL's MinGW-w64 runtime).
foreach(var BUILD STAGE MODULE_DIR LIBRARY_NAME NM)
  if(NOT ${var})
    message(FATAL_ERROR "check_install.cmake: -D${var}=... is missing")
  endif()
endforeach()
file(REMOVE_RECURSE ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE}
                        ${CMAKE_COMMAND} --install ${BUILD} --prefix /usr --strip
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD} failed:\n${output}")
endif()
if(IS_ABSOLUTE ${MODULE_DIR})
  set(dir ${STAGE}${MODULE_DIR})
else()
  set(dir ${STAGE}/usr/${MODULE_DIR})
endif()
string(REPLACE "|" ";" beside "${BESIDE}")
set(expected ${LIBRARY_NAME} ${beside})
list(TRANSFORM expected PREPEND ${dir}/)
list(SORT expected)
file(GLOB_RECURSE installed LIST_DIRECTORIES false ${STAGE}/*)
list(SORT installed)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "cmake --install must install ${expected} alone; it installed: ${installed}")
endif()
execute_process(COMMAND ${NM} ${dir}/${LIBRARY_NAME} OUTPUT_VARIABLE symbols ERROR_VARIABLE symbols)
if(NOT symbols MATCHES "no symbols")
  message(FATAL_ERROR "${dir}/${LIBRARY_NAME} is not stripped")
endif()
message(STATUS "installed ${expected} alone, the module library stripped")
