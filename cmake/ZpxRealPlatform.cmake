# The controller's own platform, for a build with ZPX_BUILD_STANDINS=OFF: its
# headers come before interfaces/ on the module's include path, and its
# libraries are linked under the names given. Configure stops once, before
# anything is built, naming every problem with the headers and the libraries
# together: a setting missing or wrong, a header or library not found, a
# library built for another processor, or one that lacks a symbol the module
# uses (each library is linked with a probe of what the module uses of it,
# cmake/platform_probes/LIB.cpp, compiled against the platform's headers and
# the module's Boost). Every probe runs against the headers that are there:
# one that could not run names the header it lacked, and a header that does
# not declare what the module uses is named with the declaration. A folder
# holding a library's run-time file alone (libX.so.1, no libX.so) links that
# file.
#
#   ZPX_PLATFORM_INCLUDE_DIR   folder(s) of the platform's own headers; each
#                              header of interfaces/ must be found there
#   ZPX_PLATFORM_LIBRARY_DIR   folder of the platform's libraries; a library
#                              name is looked for there alone when it is set,
#                              in the linker's folders otherwise
#   ZPX_PLATFORM_<lib>         file or name (as for -l) of each library below
#
# zpx_real_platform_headers(<target>)  checks the headers and puts them before
#                                      interfaces/ on <target>'s interface
# zpx_real_platform_libraries()        checks and imports zel::<lib> for each
#                                      library (compile-only builds: names
#                                      only, nothing linked), then reports
#                                      every problem found by both

include_guard(GLOBAL)

set(ZPX_PLATFORM_LIBRARIES vor2 ao zpx_connector vots_connector kep2i diagnostics lang)
set(ZPX_PLATFORM_vor2_ROLE "module infrastructure")
set(ZPX_PLATFORM_ao_ROLE "active object")
set(ZPX_PLATFORM_zpx_connector_ROLE "controller connector")
set(ZPX_PLATFORM_vots_connector_ROLE "data-management connector")
set(ZPX_PLATFORM_kep2i_ROLE "backup-restore interface")
set(ZPX_PLATFORM_diagnostics_ROLE "diagnostics")
set(ZPX_PLATFORM_lang_ROLE "language support")
# What the module and everything that runs it link: the platform's libraries,
# the stand-ins or the controller's own, by the same names.
list(TRANSFORM ZPX_PLATFORM_LIBRARIES PREPEND zel:: OUTPUT_VARIABLE ZPX_PLATFORM_TARGETS)

set(ZPX_PLATFORM_INCLUDE_DIR "" CACHE PATH
  "Folder(s) of the controller platform's own headers, searched before interfaces/ (ZPX_BUILD_STANDINS=OFF)")
set(ZPX_PLATFORM_LIBRARY_DIR "" CACHE PATH "Folder of the controller platform's libraries")
foreach(lib IN LISTS ZPX_PLATFORM_LIBRARIES)
  set(ZPX_PLATFORM_${lib} "" CACHE STRING
    "File or name of the platform's ${ZPX_PLATFORM_${lib}_ROLE} library (ZPX_BUILD_STANDINS=OFF)")
endforeach()

# zpx_real_platform_problem(TEXT...): one more problem for the report, its
# parts joined.
function(zpx_real_platform_problem)
  string(JOIN "" text ${ARGN})
  set_property(GLOBAL APPEND PROPERTY ZPX_PLATFORM_PROBLEMS "${text}")
endfunction()

function(zpx_real_platform_headers target interfaces_dir)
  if(ZPX_BUILD_STANDINS)
    if(ZPX_PLATFORM_INCLUDE_DIR)
      message(WARNING "ZPX_PLATFORM_INCLUDE_DIR is used with ZPX_BUILD_STANDINS=OFF only; ignored")
    endif()
    return()
  endif()
  # Whether the probes have a folder of headers to build against.
  set_property(GLOBAL PROPERTY ZPX_PLATFORM_HEADER_DIRS_USABLE FALSE)
  if(NOT ZPX_PLATFORM_INCLUDE_DIR)
    if(NOT ZPX_COMPILE_ONLY)
      zpx_real_platform_problem(
        "ZPX_PLATFORM_INCLUDE_DIR is not set: ZPX_BUILD_STANDINS=OFF needs the folder of the "
        "platform's own headers; without it the module would build against the copies in interfaces/")
    endif()
    return()
  endif()
  set(found_all TRUE)
  foreach(dir IN LISTS ZPX_PLATFORM_INCLUDE_DIR)
    if(NOT IS_DIRECTORY "${dir}")
      zpx_real_platform_problem("ZPX_PLATFORM_INCLUDE_DIR: ${dir} is not a folder")
      set(found_all FALSE)
    endif()
  endforeach()
  if(found_all)
    set_property(GLOBAL PROPERTY ZPX_PLATFORM_HEADER_DIRS_USABLE TRUE)
    # Every header the module may include must be the platform's own.
    file(GLOB_RECURSE headers RELATIVE ${interfaces_dir} ${interfaces_dir}/*.h)
    list(SORT headers)
    foreach(header IN LISTS headers)
      set(found FALSE)
      foreach(dir IN LISTS ZPX_PLATFORM_INCLUDE_DIR)
        if(EXISTS "${dir}/${header}")
          set(found TRUE)
        endif()
      endforeach()
      if(NOT found)
        zpx_real_platform_problem(
          "${header} is in none of ZPX_PLATFORM_INCLUDE_DIR (${ZPX_PLATFORM_INCLUDE_DIR})")
        set(found_all FALSE)
      endif()
    endforeach()
  endif()
  target_include_directories(${target} BEFORE INTERFACE ${ZPX_PLATFORM_INCLUDE_DIR})
endfunction()

# ELF machine numbers of the processors this project builds for.
set(ZPX_ELF_MACHINE_3 "x86 (32-bit)")
set(ZPX_ELF_MACHINE_40 "32-bit ARM")
set(ZPX_ELF_MACHINE_62 "x86-64")
set(ZPX_ELF_MACHINE_183 "64-bit ARM")

# zpx_elf_machine(FILE VAR): VAR is FILE's ELF machine number, or empty when
# FILE is no ELF file (a linker script, say).
function(zpx_elf_machine file var)
  file(READ "${file}" header LIMIT 20 HEX)
  set(${var} "" PARENT_SCOPE)
  if(header MATCHES "^7f454c46")
    # e_machine: two bytes at offset 18, in the file's byte order (byte 5:
    # 1 little, 2 big endian).
    string(SUBSTRING "${header}" 10 2 order)
    string(SUBSTRING "${header}" 36 2 first)
    string(SUBSTRING "${header}" 38 2 second)
    if(order STREQUAL "01")
      math(EXPR number "0x${second}${first}")
    else()
      math(EXPR number "0x${first}${second}")
    endif()
    set(${var} ${number} PARENT_SCOPE)
  endif()
endfunction()

# zpx_real_platform_probe(LIB FILE SETTING): builds cmake/platform_probes/LIB.cpp
# against the platform's headers (and the Boost the module builds with) and
# links it with FILE alone. Reports what stops it: a header it includes that
# is missing (the probe could not run), a declaration the module uses that a
# header lacks or declares otherwise (naming the header), or a symbol FILE
# lacks (naming SETTING and FILE).
function(zpx_real_platform_probe lib file setting)
  set(probe ${PROJECT_SOURCE_DIR}/cmake/platform_probes/${lib}.cpp)
  set(link_options "")
  if(NOT WIN32)
    # The library's own references are its dependencies' business (or the
    # host process's); only the probe's must be found in it.
    set(link_options LINK_OPTIONS -Wl,--allow-shlib-undefined)
  endif()
  try_compile(linked ${PROJECT_BINARY_DIR}/platform_probes/${lib}
    SOURCES ${probe}
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${ZPX_PLATFORM_INCLUDE_DIR}"
    LINK_LIBRARIES "${file}" Boost::headers
    ${link_options}
    CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON
    OUTPUT_VARIABLE output NO_CACHE)
  if(linked)
    return()
  endif()
  set(what "the probe of the ${ZPX_PLATFORM_${lib}_ROLE} library (cmake/platform_probes/${lib}.cpp)")

  # A header that is not there: the probe could not be built at all.
  string(REGEX MATCHALL "fatal error: ('[^'\n]+' file not found|[^:\n]+: No such file or directory)"
    missing "${output}")
  if(missing)
    list(REMOVE_DUPLICATES missing)
    foreach(entry IN LISTS missing)
      string(REGEX REPLACE "^fatal error: '?([^':\n]+).*$" "\\1" header "${entry}")
      if(header MATCHES "^boost/")
        set(lacking "the module's Boost lacks")
      else()
        set(lacking "the platform's headers lack")
      endif()
      zpx_real_platform_problem("${what} could not run: it includes ${header}, which ${lacking}, "
                                "so ${setting} is not checked")
    endforeach()
    return()
  endif()

  # Compile errors: a header that does not declare what the module uses (or
  # not as the module uses it).
  string(REGEX MATCHALL "[^\n]*:[0-9]+:[0-9]+: error: [^\n]+" errors "${output}")
  if(errors)
    file(STRINGS ${probe} includes REGEX "^#include <[^>]+>")
    list(TRANSFORM includes REPLACE "^#include <([^>]+)>.*$" "\\1")
    foreach(entry IN LISTS errors)
      string(REGEX REPLACE "^(.*):[0-9]+:[0-9]+: error: .*$" "\\1" where "${entry}")
      string(REGEX REPLACE "^.*:([0-9]+):[0-9]+: error: .*$" "\\1" line "${entry}")
      string(REGEX REPLACE "^.*:[0-9]+:[0-9]+: error: (.*)$" "\\1" message "${entry}")
      get_filename_component(where_name "${where}" NAME)
      if(NOT where_name STREQUAL "${lib}.cpp")
        # In a platform header itself.
        zpx_real_platform_problem("${where}:${line}: ${message} (compiling ${what})")
        continue()
      endif()
      # The header is the probe's include named after a class the error names.
      set(headers "")
      foreach(header IN LISTS includes)
        get_filename_component(stem "${header}" NAME_WE)
        # (The compiler quotes with ' or, in a UTF-8 locale, with ‘ and ’.)
        if(message MATCHES "(::|'|‘|class |struct )${stem}('|’|::|<| )")
          list(APPEND headers ${header})
        endif()
      endforeach()
      if(NOT headers)
        set(headers ${includes})
      endif()
      list(JOIN headers " or " headers)
      zpx_real_platform_problem("${headers} does not declare what the module uses: ${message} "
                                "(cmake/platform_probes/${lib}.cpp:${line}), so ${setting} is not checked")
    endforeach()
    return()
  endif()

  string(REGEX MATCHALL "undefined reference to `[^'\n]+'" references "${output}")
  list(REMOVE_DUPLICATES references)
  if(references)
    foreach(reference IN LISTS references)
      string(REGEX REPLACE "^undefined reference to `(.*)'$" "\\1" symbol "${reference}")
      zpx_real_platform_problem("${setting}: ${file} lacks ${symbol}, which the module uses")
    endforeach()
  else()
    string(REGEX MATCHALL "[^\n]*(error|Error)[^\n]*" errors "${output}")
    list(JOIN errors "\n    " errors)
    zpx_real_platform_problem("${setting}: linking with ${file} failed:\n    ${errors}")
  endif()
endfunction()

function(zpx_real_platform_report)
  get_property(problems GLOBAL PROPERTY ZPX_PLATFORM_PROBLEMS)
  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR
      "ZPX_BUILD_STANDINS=OFF: the controller's platform is not usable as given:\n  ${text}")
  endif()
endfunction()

# zpx_versioned_library(VAR DIR NAME SETTING): VAR is DIR's libNAME.so.VERSION
# when DIR holds no libNAME.so, or empty when it holds no such file either.
# Several versions that are not one file (libNAME.so.1 -> libNAME.so.1.2 is
# one) are a problem naming each file seen, and VAR is "ambiguous".
function(zpx_versioned_library var dir name setting)
  file(GLOB candidates "${dir}/${CMAKE_SHARED_LIBRARY_PREFIX}${name}${CMAKE_SHARED_LIBRARY_SUFFIX}.*")
  set(${var} "" PARENT_SCOPE)
  if(NOT candidates)
    return()
  endif()
  set(files "")
  foreach(candidate IN LISTS candidates)
    file(REAL_PATH "${candidate}" real)
    list(APPEND files "${real}")
  endforeach()
  list(REMOVE_DUPLICATES files)
  list(LENGTH files count)
  if(count GREATER 1)
    list(JOIN candidates ", " seen)
    string(REGEX REPLACE " .*$" "" variable "${setting}")
    zpx_real_platform_problem("${setting}: no library '${name}' in ZPX_PLATFORM_LIBRARY_DIR (${dir}) "
                              "but several versions of it, ${seen}: set ${variable} to the file to link")
    set(${var} ambiguous PARENT_SCOPE)
    return()
  endif()
  # The shortest name: the soname's, libNAME.so.1 rather than libNAME.so.1.2.
  set(chosen "")
  foreach(candidate IN LISTS candidates)
    string(LENGTH "${candidate}" length)
    string(LENGTH "${chosen}" chosen_length)
    if(NOT chosen OR length LESS chosen_length)
      set(chosen "${candidate}")
    endif()
  endforeach()
  message(STATUS "${setting}: ${dir} holds no development link "
                 "${CMAKE_SHARED_LIBRARY_PREFIX}${name}${CMAKE_SHARED_LIBRARY_SUFFIX}; linking ${chosen}")
  set(${var} "${chosen}" PARENT_SCOPE)
endfunction()

function(zpx_real_platform_libraries)
  if(ZPX_COMPILE_ONLY)
    # Nothing is linked: the names only have to exist.
    foreach(lib IN LISTS ZPX_PLATFORM_LIBRARIES)
      add_library(zel::${lib} INTERFACE IMPORTED GLOBAL)
    endforeach()
    zpx_real_platform_report()
    return()
  endif()

  if(ZPX_PLATFORM_LIBRARY_DIR AND NOT IS_DIRECTORY "${ZPX_PLATFORM_LIBRARY_DIR}")
    zpx_real_platform_problem("ZPX_PLATFORM_LIBRARY_DIR: ${ZPX_PLATFORM_LIBRARY_DIR} is not a folder")
  endif()
  if(ZPX_PLATFORM_LIBRARY_DIR)
    set(where "in ZPX_PLATFORM_LIBRARY_DIR (${ZPX_PLATFORM_LIBRARY_DIR})")
  else()
    set(where "in the linker's folders (ZPX_PLATFORM_LIBRARY_DIR is not set)")
  endif()
  set(machine "")
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(machine 62)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    set(machine 183)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(machine 40)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^i.86$")
    set(machine 3)
  endif()
  get_property(header_dirs_usable GLOBAL PROPERTY ZPX_PLATFORM_HEADER_DIRS_USABLE)
  if(NOT header_dirs_usable)
    zpx_real_platform_problem("no library is checked for the symbols the module uses: its "
                              "probes (cmake/platform_probes) need ZPX_PLATFORM_INCLUDE_DIR")
  endif()
  foreach(lib IN LISTS ZPX_PLATFORM_LIBRARIES)
    unset(path)
    set(value "${ZPX_PLATFORM_${lib}}")
    set(setting "ZPX_PLATFORM_${lib} (the ${ZPX_PLATFORM_${lib}_ROLE} library)")
    add_library(zel::${lib} INTERFACE IMPORTED GLOBAL)
    set_target_properties(zel::${lib} PROPERTIES INTERFACE_LINK_LIBRARIES "${value}")
    if(ZPX_PLATFORM_LIBRARY_DIR)
      set_property(TARGET zel::${lib} APPEND PROPERTY
        INTERFACE_LINK_DIRECTORIES ${ZPX_PLATFORM_LIBRARY_DIR})
    endif()
    if(value STREQUAL "")
      zpx_real_platform_problem("${setting} is not set")
      continue()
    endif()
    if(IS_ABSOLUTE "${value}")
      if(NOT EXISTS "${value}" OR IS_DIRECTORY "${value}")
        zpx_real_platform_problem("${setting}: ${value} is no file")
        continue()
      endif()
      set(path "${value}")
    elseif(ZPX_PLATFORM_LIBRARY_DIR)
      # There alone: a name that misses there must not find an unrelated
      # library of the same name in the system's folders. The platform's
      # folder may lie outside a cross build's target root.
      find_library(path NAMES ${value} PATHS ${ZPX_PLATFORM_LIBRARY_DIR}
        NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH NO_CACHE)
      if(NOT path AND NOT WIN32)
        # A platform folder may hold the run-time libraries alone (libX.so.1,
        # no development link libX.so): those are linked by their file.
        zpx_versioned_library(path "${ZPX_PLATFORM_LIBRARY_DIR}" "${value}" "${setting}")
        if(path STREQUAL "ambiguous")
          continue()
        elseif(path)
          set_target_properties(zel::${lib} PROPERTIES INTERFACE_LINK_LIBRARIES "${path}")
        endif()
      endif()
    else()
      find_library(path NAMES ${value} NO_CACHE)
    endif()
    if(NOT path)
      zpx_real_platform_problem("${setting}: no library '${value}' ${where}")
      continue()
    endif()
    zpx_elf_machine("${path}" found)
    if(found AND machine AND NOT found EQUAL machine)
      set(name "${ZPX_ELF_MACHINE_${found}}")
      if(NOT name)
        set(name "ELF machine ${found}")
      endif()
      zpx_real_platform_problem("${setting}: ${path} is built for ${name}, not for this build's "
                                "processor (${CMAKE_SYSTEM_PROCESSOR})")
    elseif(header_dirs_usable)
      # Also when headers are missing: each probe says whether it could run.
      zpx_real_platform_probe(${lib} "${path}" "${setting}")
    endif()
  endforeach()
  zpx_real_platform_report()
endfunction()
