# The controller's own platform, for a build with ZPX_BUILD_STANDINS=OFF: its
# headers come before interfaces/ on the module's include path, and its
# libraries are linked under the names given. Configure stops, naming every
# setting that is missing or wrong, before anything is built.
#
#   ZPX_PLATFORM_INCLUDE_DIR   folder(s) of the platform's own headers; each
#                              header of interfaces/ must be found there
#   ZPX_PLATFORM_LIBRARY_DIR   folder of the platform's libraries
#   ZPX_PLATFORM_<lib>         file or name (as for -l) of each library below
#
# zpx_real_platform_headers(<target>)  puts the platform's headers before
#                                      interfaces/ on <target>'s interface
# zpx_real_platform_libraries()        checks and imports zel::<lib> for each
#                                      library (compile-only builds: names
#                                      only, nothing checked)

include_guard(GLOBAL)

set(ZPX_PLATFORM_LIBRARIES vor2 ao zpx_connector vots_connector kep2i diagnostics lang)
set(ZPX_PLATFORM_vor2_ROLE "module infrastructure")
set(ZPX_PLATFORM_ao_ROLE "active object")
set(ZPX_PLATFORM_zpx_connector_ROLE "controller connector")
set(ZPX_PLATFORM_vots_connector_ROLE "data-management connector")
set(ZPX_PLATFORM_kep2i_ROLE "backup-restore interface")
set(ZPX_PLATFORM_diagnostics_ROLE "diagnostics")
set(ZPX_PLATFORM_lang_ROLE "language support")

set(ZPX_PLATFORM_INCLUDE_DIR "" CACHE PATH
  "Folder(s) of the controller platform's own headers, searched before interfaces/ (ZPX_BUILD_STANDINS=OFF)")
set(ZPX_PLATFORM_LIBRARY_DIR "" CACHE PATH "Folder of the controller platform's libraries")
foreach(lib IN LISTS ZPX_PLATFORM_LIBRARIES)
  set(ZPX_PLATFORM_${lib} "" CACHE STRING
    "File or name of the platform's ${ZPX_PLATFORM_${lib}_ROLE} library (ZPX_BUILD_STANDINS=OFF)")
endforeach()

function(zpx_real_platform_headers target interfaces_dir)
  if(ZPX_BUILD_STANDINS)
    if(ZPX_PLATFORM_INCLUDE_DIR)
      message(WARNING "ZPX_PLATFORM_INCLUDE_DIR is used with ZPX_BUILD_STANDINS=OFF only; ignored")
    endif()
    return()
  endif()
  if(NOT ZPX_PLATFORM_INCLUDE_DIR)
    if(NOT ZPX_COMPILE_ONLY)
      message(FATAL_ERROR
        "ZPX_BUILD_STANDINS=OFF needs ZPX_PLATFORM_INCLUDE_DIR, the folder of the platform's own "
        "headers; without it the module would build against the copies in interfaces/")
    endif()
    return()
  endif()
  set(problems "")
  foreach(dir IN LISTS ZPX_PLATFORM_INCLUDE_DIR)
    if(NOT IS_DIRECTORY "${dir}")
      list(APPEND problems "ZPX_PLATFORM_INCLUDE_DIR: ${dir} is not a folder")
    endif()
  endforeach()
  if(NOT problems)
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
        list(APPEND problems "${header} is in none of ZPX_PLATFORM_INCLUDE_DIR (${ZPX_PLATFORM_INCLUDE_DIR})")
      endif()
    endforeach()
  endif()
  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "The platform's headers:\n  ${text}")
  endif()
  target_include_directories(${target} BEFORE INTERFACE ${ZPX_PLATFORM_INCLUDE_DIR})
endfunction()

function(zpx_real_platform_libraries)
  if(ZPX_COMPILE_ONLY)
    # Nothing is linked: the names only have to exist.
    foreach(lib IN LISTS ZPX_PLATFORM_LIBRARIES)
      add_library(zel::${lib} INTERFACE IMPORTED GLOBAL)
    endforeach()
    return()
  endif()

  set(problems "")
  if(ZPX_PLATFORM_LIBRARY_DIR AND NOT IS_DIRECTORY "${ZPX_PLATFORM_LIBRARY_DIR}")
    list(APPEND problems "ZPX_PLATFORM_LIBRARY_DIR: ${ZPX_PLATFORM_LIBRARY_DIR} is not a folder")
  endif()
  if(ZPX_PLATFORM_LIBRARY_DIR)
    set(where "in ${ZPX_PLATFORM_LIBRARY_DIR} or the linker's folders")
  else()
    set(where "in the linker's folders (ZPX_PLATFORM_LIBRARY_DIR is not set)")
  endif()
  foreach(lib IN LISTS ZPX_PLATFORM_LIBRARIES)
    unset(path)
    set(value "${ZPX_PLATFORM_${lib}}")
    set(setting "ZPX_PLATFORM_${lib} (the ${ZPX_PLATFORM_${lib}_ROLE} library)")
    if(value STREQUAL "")
      list(APPEND problems "${setting} is not set")
      continue()
    endif()
    if(IS_ABSOLUTE "${value}")
      if(NOT EXISTS "${value}" OR IS_DIRECTORY "${value}")
        list(APPEND problems "${setting}: ${value} is no file")
      endif()
    else()
      # The platform's folder may lie outside a cross build's target root.
      find_library(path NAMES ${value} PATHS ${ZPX_PLATFORM_LIBRARY_DIR}
        NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH NO_CACHE)
      if(NOT path)
        find_library(path NAMES ${value} NO_CACHE)
      endif()
      if(NOT path)
        list(APPEND problems "${setting}: no library '${value}' ${where}")
      endif()
    endif()
    add_library(zel::${lib} INTERFACE IMPORTED GLOBAL)
    set_target_properties(zel::${lib} PROPERTIES INTERFACE_LINK_LIBRARIES "${value}")
    if(ZPX_PLATFORM_LIBRARY_DIR)
      set_property(TARGET zel::${lib} APPEND PROPERTY
        INTERFACE_LINK_DIRECTORIES ${ZPX_PLATFORM_LIBRARY_DIR})
    endif()
  endforeach()
  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR
      "ZPX_BUILD_STANDINS=OFF: the controller's platform libraries are not all there:\n  ${text}")
  endif()
endfunction()
