# Included by cpack (CPackProjectConfig.cmake, made by cmake/packaging.cmake)
# before it makes the DEB: derives the package's Depends with dpkg-shlibdeps
# from the module library as built. Each Debian library the module links is
# named with the oldest version that has every symbol the module uses from it
# (the library packages' symbols files). Sets ZPX_DEB_DEPENDS; stops cpack
# with dpkg-shlibdeps' own message when it fails.
#
#   ZPX_DEB_LIBRARY        the module library
#   ZPX_DEB_ARCHITECTURE   the DEB's architecture (amd64, arm64, armhf)
#   ZPX_DEB_TARGET_ROOT    a cross build's target root (Debian packages
#                          unpacked, with their symbols and shlibs files in
#                          its DEBIAN folder), or empty: this machine's own
#   ZPX_DEB_PLATFORM_DIRS  folders of the platform's libraries, which belong
#                          to no Debian package and are left out
#   ZPX_DEB_OBJDUMP        objdump for the target
#   ZPX_DEB_WORK           a scratch folder

foreach(var ZPX_DEB_LIBRARY ZPX_DEB_ARCHITECTURE ZPX_DEB_OBJDUMP ZPX_DEB_WORK)
  if(NOT ${var})
    message(FATAL_ERROR "deb_depends.cmake: ${var} is not set")
  endif()
endforeach()
find_program(ZPX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT ZPX_DPKG_SHLIBDEPS)
  message(FATAL_ERROR "The DEB's Depends are derived with dpkg-shlibdeps: install dpkg-dev")
endif()

# dpkg-shlibdeps reads a binary inside a package's build folder (one that
# holds DEBIAN/) of a source folder (one that holds debian/control).
file(REMOVE_RECURSE "${ZPX_DEB_WORK}")
get_filename_component(zpx_name "${ZPX_DEB_LIBRARY}" NAME)
set(zpx_package_dir "${ZPX_DEB_WORK}/package")
file(MAKE_DIRECTORY "${ZPX_DEB_WORK}/debian" "${zpx_package_dir}/DEBIAN" "${zpx_package_dir}/module")
file(WRITE "${ZPX_DEB_WORK}/debian/control" "")
file(COPY_FILE "${ZPX_DEB_LIBRARY}" "${zpx_package_dir}/module/${zpx_name}")

# The platform's libraries: found in their folders, and given no dependency
# (an entry of a local shlibs file with none), also when their names carry
# a version. Unversioned names need no entry: dpkg-shlibdeps passes them.
execute_process(COMMAND "${ZPX_DEB_OBJDUMP}" -p "${ZPX_DEB_LIBRARY}"
  OUTPUT_VARIABLE zpx_headers RESULT_VARIABLE zpx_status ERROR_VARIABLE zpx_error)
if(NOT zpx_status EQUAL 0)
  message(FATAL_ERROR "${ZPX_DEB_OBJDUMP} -p ${ZPX_DEB_LIBRARY} failed: ${zpx_error}")
endif()
string(REGEX MATCHALL "NEEDED +[^\n]+" zpx_needed "${zpx_headers}")
set(zpx_local_shlibs "")
foreach(entry IN LISTS zpx_needed)
  string(REGEX REPLACE "^NEEDED +" "" soname "${entry}")
  set(platform FALSE)
  foreach(dir IN LISTS ZPX_DEB_PLATFORM_DIRS)
    if(EXISTS "${dir}/${soname}")
      set(platform TRUE)
    endif()
  endforeach()
  if(NOT platform)
    continue()
  endif()
  # One match at a time: a second MATCHES in the same condition would clear
  # the first one's groups when it fails.
  if(soname MATCHES "^(.+)\\.so\\.([^/]+)$")
    string(APPEND zpx_local_shlibs "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}\n")
  elseif(soname MATCHES "^(.+)-([0-9][^/-]*)\\.so$")
    string(APPEND zpx_local_shlibs "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}\n")
  endif()
endforeach()
file(WRITE "${ZPX_DEB_WORK}/shlibs.local" "${zpx_local_shlibs}")

set(zpx_arguments -O "-L${ZPX_DEB_WORK}/shlibs.local")
foreach(dir IN LISTS ZPX_DEB_PLATFORM_DIRS)
  list(APPEND zpx_arguments "-l${dir}")
endforeach()
if(ZPX_DEB_TARGET_ROOT)
  if(NOT EXISTS "${ZPX_DEB_TARGET_ROOT}/DEBIAN/symbols")
    message(FATAL_ERROR
      "${ZPX_DEB_TARGET_ROOT}/DEBIAN/symbols is missing: the target root holds no packages' "
      "symbols files to derive the Depends from (scripts/cross TARGET makes it again)")
  endif()
  # The target's libraries and their symbols files, before this machine's.
  list(APPEND zpx_arguments "-S${ZPX_DEB_TARGET_ROOT}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${ZPX_DEB_ARCHITECTURE}
          "${ZPX_DPKG_SHLIBDEPS}" ${zpx_arguments} "-epackage/module/${zpx_name}"
  WORKING_DIRECTORY "${ZPX_DEB_WORK}"
  RESULT_VARIABLE zpx_status OUTPUT_VARIABLE zpx_output ERROR_VARIABLE zpx_error)
if(NOT zpx_status EQUAL 0 OR NOT zpx_output MATCHES "shlibs:Depends=([^\n]+)")
  message(FATAL_ERROR "dpkg-shlibdeps could not derive the DEB's Depends of ${ZPX_DEB_LIBRARY}:\n"
                      "${zpx_error}${zpx_output}")
endif()
set(ZPX_DEB_DEPENDS "${CMAKE_MATCH_1}")
if(zpx_error)
  message(STATUS "dpkg-shlibdeps: ${zpx_error}")
endif()
message(STATUS "Depends: ${ZPX_DEB_DEPENDS}")
