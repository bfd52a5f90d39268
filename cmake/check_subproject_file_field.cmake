# Fails unless the client's trace records name their file the same way when
# the project is built as a subproject of another: configures a wrapper
# project around SOURCE in WORK, preprocesses the client's source with its
# recorded compile command and looks at what __FILE__ became.
#   cmake -DSOURCE=dir -DWORK=dir -DGENERATOR=name -DCXX=compiler
#         [-DTOOLCHAIN=file -DTARGET_ROOT=dir] -P this-file
# TOOLCHAIN and TARGET_ROOT are the build's own toolchain file and target root
# (a cross build); the wrapper project is configured with them.
set(expected "\"transition_actions/backup_restore/src/backup_restore_action.cpp\"")
include(${CMAKE_CURRENT_LIST_DIR}/host_project.cmake)
zpx_configure_host_project([=[
cmake_minimum_required(VERSION 3.25)
project(outer LANGUAGES C CXX)
add_subdirectory("${ZPX_SOURCE}" zpx)
]=] -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)

file(READ "${WORK}/build/compile_commands.json" commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
set(command "")
foreach(i RANGE ${last})
  string(JSON file GET "${commands}" ${i} file)
  if(file MATCHES "transition_actions/backup_restore/src/backup_restore_action\\.cpp$")
    string(JSON command GET "${commands}" ${i} command)
    string(JSON directory GET "${commands}" ${i} directory)
  endif()
endforeach()
if(command STREQUAL "")
  message(FATAL_ERROR "no compile command for backup_restore_action.cpp")
endif()

# The same command, preprocessing only.
separate_arguments(arguments UNIX_COMMAND "${command}")
set(preprocess "")
set(skip FALSE)
foreach(argument IN LISTS arguments)
  if(skip)
    set(skip FALSE)
  elseif(argument STREQUAL "-o")
    set(skip TRUE)
  elseif(NOT argument STREQUAL "-c")
    list(APPEND preprocess "${argument}")
  endif()
endforeach()
execute_process(COMMAND ${preprocess} -E -o "${WORK}/client.ii"
  WORKING_DIRECTORY "${directory}" RESULT_VARIABLE status ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "preprocessing failed:\n${output}")
endif()
file(STRINGS "${WORK}/client.ii" records REGEX "emitTrace\\(\"")
list(GET records 0 first)
string(FIND "${first}" "${expected}" found)
if(found EQUAL -1)
  message(FATAL_ERROR "as a subproject the file field is not ${expected}:\n${first}")
endif()
message(STATUS "file field as a subproject: ${expected}")
