# zpx_missing_dependency(WHAT PACKAGE): stops the configure where a dependency
# was not found, saying what is missing (WHAT: a header, a library, a CMake
# package), the Debian package that brings it, that package's group in
# scripts/packages.txt and the command that installs the group.
#
# zpx_find_package(NAME PACKAGE [find_package ARGUMENTS...]): find_package(NAME
# ...), and zpx_missing_dependency when it is not found.

include_guard(GLOBAL)

function(zpx_missing_dependency what package)
  set(list_file ${PROJECT_SOURCE_DIR}/scripts/packages.txt)
  file(STRINGS ${list_file} lines REGEX "^[a-z0-9-]+:")
  set(group "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^([a-z0-9-]+): *(.*)$" parsed "${line}")
    set(name ${CMAKE_MATCH_1})
    string(REGEX REPLACE " +" ";" packages "${CMAKE_MATCH_2}")
    list(APPEND zpx_group_${name} ${packages})
    if(package IN_LIST packages AND NOT group)
      set(group ${name})
    endif()
  endforeach()
  if(NOT group)
    message(FATAL_ERROR "${what} not found (Debian package ${package})")
  endif()
  list(REMOVE_DUPLICATES zpx_group_${group})
  list(JOIN zpx_group_${group} " " install)
  if(CMAKE_CROSSCOMPILING)
    set(how "For a cross build, scripts/cross TARGET fetches the target's packages (the group "
            "cross-sysroot) into its target root.")
  else()
    set(how "Install the group (as root, or with sudo):\n  apt-get install ${install}\n"
            "The scripts (scripts/demo, scripts/test, ...) install the groups they need.")
  endif()
  list(JOIN how "" how)
  message(FATAL_ERROR "${what} not found. It comes with the Debian package ${package}, of the "
    "group '${group}' in scripts/packages.txt. ${how}")
endfunction()

macro(zpx_find_package name package)
  find_package(${name} ${ARGN})
  if(NOT ${name}_FOUND)
    zpx_missing_dependency("The CMake package ${name}" ${package})
  endif()
endmacro()
