# CPack: `cpack -G DEB` and `cpack -G TGZ` in a build folder package the
# module library (the install component "module"), stripped, with its
# copyright file and its changelog (the component "doc", made from
# CHANGELOG.md when installed). A relative ZPX_MODULE_INSTALL_DIR lies under
# /usr in the DEB and under the archive's top folder in the TGZ; an absolute
# one is taken as it is in both, with the documents under usr/share/doc.
#
# The DEB's Depends are derived with dpkg-shlibdeps when cpack runs
# (cmake/deb_depends.cmake): the Debian packages of the libraries the module
# library needs at run time, each with the oldest version that has every
# symbol it uses. A cross build takes them from the target root's packages
# (ZPX_TARGET_ROOT, made by scripts/cross). The controller's own platform
# libraries are no Debian packages and are not named.

set(ZPX_PACKAGE_MAINTAINER "ZPX controller firmware <firmware@zpx.example>" CACHE STRING
  "Who ships the module's packages, as 'Name <address>' (the DEB's Maintainer and changelog)")

set(CPACK_PACKAGE_NAME zpx-ta-backup-restore)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "printer controller module: backup and restore at transitions")
set(CPACK_PACKAGE_DESCRIPTION
  "The backup-restore transition action, a plug-in module that the printer\n"
  "controller's module infrastructure loads into its device-status component.\n"
  "At sleep it has the controller's settings backed up and uploads the backup\n"
  "to the boot-and-update server. At idle it deletes that backup, or downloads\n"
  "it, checks the controller's serial number and has the settings restored.\n"
  "It needs the controller's platform libraries, which come with its firmware.")
# (No semicolon in the text: CMake would take it for a list's separator.)
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_VENDOR "ZPX")
set(CPACK_PACKAGE_CONTACT "${ZPX_PACKAGE_MAINTAINER}")
set(CPACK_GENERATOR "DEB;TGZ")
# The archive's name tells the target: ...-Linux-aarch64.tar.gz.
set(CPACK_SYSTEM_NAME "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_STRIP_FILES ON)
# The module library and its documents, in one package.
set(CPACK_COMPONENTS_ALL module doc)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(zpx_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})
if(IS_ABSOLUTE "${ZPX_MODULE_INSTALL_DIR}")
  # Both packages hold the absolute folder from their root; nothing lies
  # under an install prefix (no empty /usr/local).
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
  set(zpx_doc_dir usr/share/doc/${CPACK_PACKAGE_NAME})
endif()

# Debian's name for the target's architecture, also when cross compiling.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^i.86$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)

# The documents Debian asks of every package: the copyright file, and the
# changelog made from CHANGELOG.md (cmake/debian_changelog.cmake) at install
# time, so that a package always carries the changelog of its sources.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright DESTINATION ${zpx_doc_dir}
  COMPONENT doc EXCLUDE_FROM_ALL)
install(CODE "
  execute_process(COMMAND [[${CMAKE_COMMAND}]]
      [[-DCHANGELOG=${PROJECT_SOURCE_DIR}/CHANGELOG.md]] [[-DPACKAGE=${CPACK_PACKAGE_NAME}]]
      [[-DVERSION=${PROJECT_VERSION}]] [[-DMAINTAINER=${ZPX_PACKAGE_MAINTAINER}]]
      [[-DOUTPUT=${PROJECT_BINARY_DIR}/debian/changelog.gz]]
      -P [[${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake]]
    RESULT_VARIABLE zpx_changelog_status)
  if(NOT zpx_changelog_status EQUAL 0)
    message(FATAL_ERROR \"the Debian changelog could not be made from CHANGELOG.md\")
  endif()" COMPONENT doc EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.gz DESTINATION ${zpx_doc_dir}
  COMPONENT doc EXCLUDE_FROM_ALL)

# A module folder under /opt: the DEB carries lintian's override of its
# dir-or-file-in-opt error (cmake/debian/lintian-overrides says why), in a
# component of the DEB alone.
set(zpx_deb_components module doc)
if(ZPX_MODULE_INSTALL_DIR MATCHES "^/opt(/|$)")
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides
    DESTINATION usr/share/lintian/overrides RENAME ${CPACK_PACKAGE_NAME}
    COMPONENT lintian EXCLUDE_FROM_ALL)
  list(APPEND zpx_deb_components lintian)
endif()

# dpkg-shlibdeps runs when cpack makes the DEB, on the library as built.
if(TARGET zpx_ta_backup_restore)
  set(zpx_platform_dirs "")
  foreach(lib IN LISTS ZPX_PLATFORM_LIBRARIES)
    if(TARGET zel::${lib})
      get_target_property(imported zel::${lib} IMPORTED)
      if(imported)
        # The controller's own library: its folder, or the folder of its file.
        get_target_property(dirs zel::${lib} INTERFACE_LINK_DIRECTORIES)
        if(dirs)
          list(APPEND zpx_platform_dirs ${dirs})
        endif()
        if(IS_ABSOLUTE "${ZPX_PLATFORM_${lib}}")
          get_filename_component(dir "${ZPX_PLATFORM_${lib}}" DIRECTORY)
          list(APPEND zpx_platform_dirs "${dir}")
        endif()
      else()
        list(APPEND zpx_platform_dirs "$<TARGET_FILE_DIR:zel::${lib}>")
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES zpx_platform_dirs)
  set(zpx_root "")
  if(CMAKE_CROSSCOMPILING AND ZPX_TARGET_ROOT)
    set(zpx_root "${ZPX_TARGET_ROOT}")
  endif()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake CONTENT
"# Generated by CMake (cmake/packaging.cmake): read by cpack for each generator.
if(CPACK_GENERATOR STREQUAL \"DEB\")
  set(ZPX_DEB_LIBRARY [[$<TARGET_FILE:zpx_ta_backup_restore>]])
  set(ZPX_DEB_ARCHITECTURE [[${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}]])
  set(ZPX_DEB_TARGET_ROOT [[${zpx_root}]])
  set(ZPX_DEB_PLATFORM_DIRS [[${zpx_platform_dirs}]])
  set(ZPX_DEB_OBJDUMP [[${CMAKE_OBJDUMP}]])
  set(ZPX_DEB_WORK [[${PROJECT_BINARY_DIR}/debian/shlibdeps]])
  include([[${PROJECT_SOURCE_DIR}/cmake/deb_depends.cmake]])
  set(CPACK_DEBIAN_PACKAGE_DEPENDS \"\${ZPX_DEB_DEPENDS}\")
  set(CPACK_COMPONENTS_ALL [[${zpx_deb_components}]])
else()
  # An archive holds everything under its top folder.
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
")
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
endif()

include(CPack)
