# Fails unless configuring the project without one of its dependencies (CLI11,
# hidden from find_package) stops with a message that names the Debian
# package, its group in scripts/packages.txt and the command that installs it.
#   cmake -DSOURCE=dir -DWORK=dir -DGENERATOR=name -DCXX=compiler
#         [-DTOOLCHAIN=file -DTARGET_ROOT=dir] -P this-file
file(REMOVE_RECURSE "${WORK}")
set(cross "")
if(TOOLCHAIN)
  list(APPEND cross "--toolchain=${TOOLCHAIN}" "-DZPX_TARGET_ROOT=${TARGET_ROOT}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${WORK}" -G "${GENERATOR}" ${cross}
          -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(REMOVE_RECURSE "${WORK}")
if(status EQUAL 0)
  message(FATAL_ERROR "the configure went through without CLI11:\n${output}")
endif()
# CMake folds the message's lines; the words are compared without the folds.
string(REGEX REPLACE "[ \n]+" " " words "${output}")
set(wanted "The CMake package CLI11 not found. It comes with the Debian package libcli11-dev, of the group 'sim' in scripts/packages.txt.")
if(TOOLCHAIN)
  string(APPEND wanted " For a cross build, scripts/cross TARGET fetches")
else()
  # The group's packages as scripts/packages.txt lists them (a group may take
  # several lines).
  file(STRINGS "${SOURCE}/scripts/packages.txt" group_lines REGEX "^sim:")
  set(group "")
  foreach(line IN LISTS group_lines)
    string(REGEX REPLACE "^sim:[ \t]*" "" line "${line}")
    string(STRIP "${line}" line)
    string(APPEND group " ${line}")
  endforeach()
  string(APPEND wanted " Install the group (as root, or with sudo): apt-get install${group}")
endif()
string(FIND "${words}" "${wanted}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the configure did not say '${wanted}':\n${output}")
endif()
message(STATUS "without CLI11 the configure stops, naming libcli11-dev, its group and the command")
