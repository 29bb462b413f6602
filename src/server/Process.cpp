#include "server/Process.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace ostavin {

namespace {

// SIGTERM and SIGINT write a byte here; the loop watches the other end and stops.
int stopPipe[2] = {-1, -1};

void requestStop(int) {
  const char byte = 0;
  [[maybe_unused]] ssize_t written = ::write(stopPipe[1], &byte, 1);
}

bool stopRequested() {
  pollfd ready{stopPipe[0], POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0;
}

}  // namespace

void runServer(Server& server, std::uint16_t port) {
  std::signal(SIGPIPE, SIG_IGN);
  ::pipe2(stopPipe, O_NONBLOCK | O_CLOEXEC);
  struct sigaction stop {};
  stop.sa_handler = requestStop;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);

  server.prepareOutput(ServiceNotify::fromEnvironment());
  server.watchForStop(stopPipe[0]);
  while (!server.bindPort(port)) {
    // The operator releases each retry with a keystroke. Without a terminal (a service manager,
    // input at its end) retry once a second instead of spinning a core and flooding the log.
    if (std::getchar() == EOF && !stopRequested())
      std::this_thread::sleep_for(std::chrono::seconds(1));
    if (stopRequested())
      return;
  }
  while (!server.stopRequested())
    server.runPass();
  server.shutDown();
}

}  // namespace ostavin
