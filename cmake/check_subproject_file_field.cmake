# Fails unless the client's trace records name their file the same way when
# the project is built as a subproject of another: configures a wrapper
# project around SOURCE in WORK, preprocesses the client's source with its
# recorded compile command and looks at what __FILE__ became.
#   cmake -DSOURCE=dir -DWORK=dir -DGENERATOR=name -DCXX=compiler
#         [-DTOOLCHAIN=file -DTARGET_ROOT=dir] -P this-file
# TOOLCHAIN and TARGET_ROOT are the build's own toolchain file and target root
# (a cross build); the wrapper project is configured with them.
set(expected "\"transition_actions/backup_restore/src/backup_restore_action.cpp\"")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/outer")
file(WRITE "${WORK}/outer/CMakeLists.txt"
  "cmake_minimum_required(VERSION 3.25)\n"
  "project(outer LANGUAGES C CXX)\n"
  "add_subdirectory(\"${SOURCE}\" zpx)\n")
set(cross "")
if(TOOLCHAIN)
  list(APPEND cross "--toolchain=${TOOLCHAIN}" "-DZPX_TARGET_ROOT=${TARGET_ROOT}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${WORK}/outer" -B "${WORK}/build" -G "${GENERATOR}" ${cross}
          -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
          -DZPX_BUILD_TESTS=OFF -DZPX_BUILD_SIM=OFF -DZPX_BUILD_BENCH=OFF
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring the wrapper project failed:\n${output}")
endif()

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
