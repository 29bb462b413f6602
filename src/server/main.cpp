#include "server/Server.h"

// The one server, in static storage: it carries several 64 KiB buffers.
static ostavin::Server server;

int main() {
  server.start(ostavin::serverPort);
  return 0;
}
