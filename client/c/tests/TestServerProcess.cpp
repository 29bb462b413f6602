// ostavin-test-server: a real server on a free loopback port, for the tests of the C interface and
// of the bindings on it, which cannot construct the C++ test server themselves. It prints
// "port N" once the server listens, then obeys lines on its standard input:
//   pause    freezes the server (the kernel still accepts connections; nothing answers); "paused"
//   resume   lets it run again; "resumed"
// and stops the server when its input ends.
//   ostavin-test-server [--max-peers N] [--port N]
// --port comes back on a port it had before (a restart the clients should find again); the server
// sets SO_REUSEADDR, so the old connections' TIME_WAIT does not stand in the way.

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "TestServer.h"

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that dies takes its server along
  ostavin::Settings settings;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--max-peers") == 0 && i + 1 < argc) {
      settings.maxPeers = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--max-peers N] [--port N]\n", argv[0]);
      return 2;
    }
  }
  if (port < 0 || port > 65535) {
    std::fprintf(stderr, "%s: no such port: %d\n", argv[0], port);
    return 2;
  }
  std::optional<ostavin::test::TestServer> server;
  if (port == 0) {
    server.emplace(settings);
  } else {
    server.emplace(static_cast<std::uint16_t>(port), settings);
    server->startupLine = server->nextLog(5000);
    if (server->startupLine && server->startupLine->text.find(" started on port ") == std::string::npos)
      server->startupLine.reset();  // it could not bind: the port is someone else's now
  }
  if (!server->startupLine)
    return 1;
  std::printf("port %u\n", server->port());
  std::fflush(stdout);

  std::string input;
  for (;;) {
    // The server's log is read and dropped, so that it never waits on a full pipe.
    while (server->nextLog(0)) {
    }
    pollfd watch{STDIN_FILENO, POLLIN, 0};
    if (::poll(&watch, 1, 20) <= 0)
      continue;
    char chunk[256];
    const ssize_t received = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (received <= 0)
      return 0;
    input.append(chunk, static_cast<std::size_t>(received));
    for (std::size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
      const std::string command = input.substr(0, end);
      if (command == "pause") {
        server->pause();
        std::printf("paused\n");
      } else if (command == "resume") {
        server->resume();
        std::printf("resumed\n");
      } else {
        std::printf("unknown command %s\n", command.c_str());
      }
      std::fflush(stdout);
    }
  }
}
