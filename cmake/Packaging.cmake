# Debian packages, one per CPack component:
#   ostavin-server          the server, its service unit, its supervisor for fleets and the README
#   ostavin-cli             the terminal client
#   libostavin-client-dev   the client library: headers, static library, CMake package
# The load generator (component bench) goes into none.
#   cpack -G DEB --config BUILD/CPackConfig.cmake     (scripts/package-test.sh does this and tests it)
# A cross-build with cmake/armel-toolchain.cmake makes the armel package of the server.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostavin)
set(CPACK_PACKAGE_VENDOR Ostavin)
set(CPACK_PACKAGE_CONTACT "Ostavin developers <developers@ostavin.example>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_COMPONENTS_ALL server cli client-dev)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME ostavin-server)
set(CPACK_DEBIAN_SERVER_DESCRIPTION "relay server for networked multiplayer games
Game clients connect over TCP port 6123, pick a name, join named channels and
send each other channel and peer messages over TCP or UDP; the server relays
the bytes and logs the events. One single-threaded process without
configuration, with a systemd unit (not enabled on installation), and
ostavin-supervise, which runs it in a fleet on Agones and serves its figures
to Prometheus.")
# For running many servers on one host (ostavin-server@NAME with ostavin-netns@NAME).
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "iproute2, nftables")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)

set(CPACK_DEBIAN_CLI_PACKAGE_NAME ostavin-cli)
set(CPACK_DEBIAN_CLI_DESCRIPTION "terminal chat client for the Ostavin relay server
Joins a channel of an Ostavin server as a named peer, prints what the other
peers say and sends the lines typed or piped to it.")

set(CPACK_DEBIAN_CLIENT-DEV_PACKAGE_NAME libostavin-client-dev)
set(CPACK_DEBIAN_CLIENT-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_CLIENT-DEV_DESCRIPTION "client library for the Ostavin relay server (development files)
The C++ library that games link to talk to an Ostavin server: headers, the
static library and its CMake package (find_package(ostavinClient), target
ostavin::client).")

if(CMAKE_CROSSCOMPILING)
  # Only the server goes to the boards. dpkg-shlibdeps cannot see armel's libraries in a
  # cross-build, so its dependencies are written out: the libraries it links and the versions it
  # needs from them.
  set(CPACK_COMPONENTS_ALL server)
  set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS
      "libsfml-network2.5 (>= 2.5.1), libsfml-system2.5 (>= 2.5.1), libstdc++6 (>= 12), libgcc-s1 (>= 3.0), libc6 (>= 2.34)")
  if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabi")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armel)
  endif()
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
