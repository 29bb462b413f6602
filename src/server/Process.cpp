#include "server/Process.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace ostavin {

void runServer(Server& server, std::uint16_t port) {
  std::signal(SIGPIPE, SIG_IGN);
  server.prepareOutput(ServiceNotify::fromEnvironment());
  while (!server.bindPort(port)) {
    // The operator releases each retry with a keystroke. Without a terminal (a service manager,
    // input at its end) retry once a second instead of spinning a core and flooding the log.
    if (std::getchar() == EOF)
      std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (;;)
    server.runPass();
}

}  // namespace ostavin
