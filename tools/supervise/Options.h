#pragma once
// The command line of ostavin-supervise.

#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

namespace ostavin::supervise {

// An address to listen on, as given: IPv4 `A.B.C.D:PORT` or IPv6 `[ADDRESS]:PORT`; port 0 takes
// any free port (the program says which).
struct ListenAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

struct Options {
  std::optional<ListenAddress> metrics;  // --metrics: where Prometheus scrapes; unset: no endpoint
  std::vector<std::string> server;       // the server's command line; empty: ostavin-server beside us
  bool help = false;
};

// Parses argv; on a mistake returns nothing and writes why to `error`.
std::optional<Options> parseOptions(int argc, char** argv, std::string& error);
std::optional<ListenAddress> parseListenAddress(const std::string& text);

extern const char* const usage;

}  // namespace ostavin::supervise
