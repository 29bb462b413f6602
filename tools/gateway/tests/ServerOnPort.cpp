// The real server on a free loopback port, for the tests that start programs (the JavaScript
// client's and the browser's): the product binds 6123 only, which parallel tests cannot share.
// Its first log line names the port ("... started on port N"). Runs until it is killed.

#include <cstdlib>

#include "TestServer.h"
#include "server/Process.h"
#include "server/Server.h"

int main(int argc, char** argv) {
  const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : ostavin::test::freePort());
  static ostavin::Server server;  // several 64 KiB buffers: not on the stack
  ostavin::runServer(server, port);
  return 0;
}
