# CPack: `cpack -G DEB` and `cpack -G TGZ` in a build folder package the
# module library alone (the install component "module"), stripped, at
# ZPX_MODULE_INSTALL_DIR under /usr (DEB) or under the archive's top folder
# (TGZ); an absolute ZPX_MODULE_INSTALL_DIR is taken as it is. The DEB names the Debian packages the library needs at run time; the
# controller's own platform libraries are not Debian packages and are not
# named.

set(CPACK_PACKAGE_NAME zpx-ta-backup-restore)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Backup-restore transition action: a module for the printer controller's device status")
set(CPACK_PACKAGE_VENDOR "ZPX")
set(CPACK_PACKAGE_CONTACT "ZPX controller firmware <firmware@localhost>")
set(CPACK_GENERATOR "DEB;TGZ")
# The archive's name tells the target: ...-Linux-aarch64.tar.gz.
set(CPACK_SYSTEM_NAME "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
# An absolute module folder is kept as it is in both packages (the archive
# would drop it otherwise).
if(IS_ABSOLUTE "${ZPX_MODULE_INSTALL_DIR}")
  set(CPACK_SET_DESTDIR ON)
endif()
set(CPACK_STRIP_FILES ON)
# Only the module library, in one package.
set(CPACK_COMPONENTS_ALL module)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_MONOLITHIC_INSTALL OFF)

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
# Boost.Filesystem's runtime under Debian's name for the version found, and
# the C++ runtime.
if(Boost_VERSION_MAJOR AND Boost_VERSION_MINOR)
  set(ZPX_DEB_BOOST_FILESYSTEM
    "libboost-filesystem${Boost_VERSION_MAJOR}.${Boost_VERSION_MINOR}.0")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${ZPX_DEB_BOOST_FILESYSTEM}, libstdc++6, libgcc-s1, libc6")
endif()

include(CPack)
