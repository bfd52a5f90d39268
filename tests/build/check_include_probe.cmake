# Builds TARGET in BUILD_DIR. EXPECT=COMPILES: the build must pass.
# EXPECT=REFUSED: it must fail, and because HEADER was not found.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE status)
if(EXPECT STREQUAL "COMPILES")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "a module source including \"${HEADER}\" should compile:\n${out}")
  endif()
elseif(EXPECT STREQUAL "REFUSED")
  if(status EQUAL 0)
    message(FATAL_ERROR "a module source including \"${HEADER}\" compiled; the module must not see it")
  endif()
  string(REPLACE "." "\\." header_regex "${HEADER}")
  if(NOT out MATCHES "${header_regex}(: No such file or directory|' file not found)")
    message(FATAL_ERROR "the build of ${TARGET} failed, but not for want of \"${HEADER}\":\n${out}")
  endif()
else()
  message(FATAL_ERROR "EXPECT must be COMPILES or REFUSED, not '${EXPECT}'")
endif()
