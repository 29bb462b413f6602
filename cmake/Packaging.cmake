# Debian packages, one per CPack component:
#   ostavin-server          the server, its service unit, its supervisor for fleets and the README
#   ostavin-cli             the terminal client
#   libostavin-client-dev   the client library: headers, static library, CMake package, and the
#                           C interface's header, link and pkg-config file
#   libostavin1             the C interface's shared library (its SONAME's number in the name)
#   python3-ostavin         the Python package (pure Python; also a wheel, client/python)
#   ostavin-gateway         the WebSocket gateway for browsers and its service unit (when Boost's
#                           headers were there to build it)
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

set(CPACK_COMPONENTS_ALL server cli client-dev c-library python)
if(TARGET ostavin-gateway)
  list(APPEND CPACK_COMPONENTS_ALL gateway)
endif()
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
static library and its CMake package (find_package(ostavinClient), targets
ostavin::client and, for the C interface, ostavin::c), and the C interface's
header ostavin/ostavin.h with its pkg-config file (ostavin).")
set(CPACK_DEBIAN_CLIENT-DEV_PACKAGE_DEPENDS "libostavin1 (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_C-LIBRARY_PACKAGE_NAME libostavin1)
set(CPACK_DEBIAN_C-LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_C-LIBRARY_DESCRIPTION "client library for the Ostavin relay server (C interface)
The shared library with the C interface of the client library that games use
to talk to an Ostavin server, for C programs and for the bindings of other
languages (Python's ostavin, C#'s Ostavin).")
# A shlibs file, so that packages built against the library depend on it; the ABI is kept within
# the SONAME, so any later version will do.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The loader's cache is rebuilt by dpkg's trigger, as Debian asks of every shared library package.
set(CPACK_DEBIAN_C-LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/libostavin1/triggers)

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-ostavin)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.8)")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python client of the Ostavin relay server
The package ostavin: a client of an Ostavin server for bots, tools and games
in Python, in Python alone (sockets of the standard library).")

set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME ostavin-gateway)
set(CPACK_DEBIAN_GATEWAY_DESCRIPTION "WebSocket gateway from browsers to the Ostavin relay server
Browsers cannot open TCP connections: ostavin-gateway accepts their WebSocket
connections and carries each one to an Ostavin server over a TCP connection of
its own, bytes unchanged both ways. It can serve a folder of pages on the same
port. One single-threaded process, bounded everywhere, with a systemd unit
(not enabled on installation); its options go in /etc/default/ostavin-gateway.")
# It reaches the server over TCP, on this host or another.
set(CPACK_DEBIAN_GATEWAY_PACKAGE_SUGGESTS "ostavin-server")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/gateway/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/gateway/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/gateway/debian/postrm)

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
