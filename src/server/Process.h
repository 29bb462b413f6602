#pragma once

#include <cstdint>

#include "server/Server.h"

namespace ostavin {

// What the process does around the server, apart from the library: SIGPIPE ignored (a log reader
// that goes away must not end the server), a log that never blocks, the service manager told, the
// port bound (after a failed bind it waits for a key press on standard input, or a second when
// there is no input, as under a service manager, and tries again), then the loop, until SIGTERM or
// SIGINT asks it to stop: then the server shuts down in order and this returns.
void runServer(Server& server, std::uint16_t port);

}  // namespace ostavin
