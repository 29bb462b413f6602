# The Debian package of the server: the binary, its service unit and the README.
#   cpack -G DEB --config BUILD/CPackConfig.cmake     (scripts/package-test.sh does this and tests it)
# A cross-build with cmake/armel-toolchain.cmake makes the armel package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostavin-server)
set(CPACK_PACKAGE_VENDOR Ostavin)
set(CPACK_PACKAGE_CONTACT "Ostavin developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay server for networked multiplayer games")
set(CPACK_COMPONENT_SERVER_DESCRIPTION "Game clients connect over TCP port 6123, pick a name, join named channels and send
each other channel and peer messages over TCP or UDP; the server relays the bytes and
logs the events. One single-threaded process without configuration, with a systemd
unit (not enabled on installation).")
set(CPACK_STRIP_FILES ON)

# Only the server goes into the package; the client library and the tools install with
# `cmake --install` for developers.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME ostavin-server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
# Written out rather than found by dpkg-shlibdeps, which cannot see armel's libraries in a
# cross-build; these are the libraries the binary links and the versions it needs from them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libsfml-network2.5 (>= 2.5.1), libsfml-system2.5 (>= 2.5.1), libstdc++6 (>= 12), libgcc-s1 (>= 3.0), libc6 (>= 2.34)")
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabi")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armel)
endif()

include(CPack)
