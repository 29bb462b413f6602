#include "server/Process.h"

// The one server, in static storage: it carries several 64 KiB buffers.
static ostavin::Server server;

int main() {
  ostavin::runServer(server, ostavin::serverPort);
  return 0;
}
