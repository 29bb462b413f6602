/*
 * Turns the command line into Options. Options are read until "--" or the first word not starting
 * with '-', and every word after that, as it is, belongs to the server's command. A --metrics
 * value goes through parseListenAddress, which fills a sockaddr_storage and its length with an
 * IPv4 or bracketed IPv6 address and port, ready for bind. The first error stops parsing and
 * leaves its message in `error`.
 */
#include "Options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <string_view>

namespace ostavin::supervise {

const char* const usage =
    "Usage: ostavin-supervise [--metrics ADDRESS:PORT] [--] [SERVER [ARGUMENT...]]\n"
    "Runs the Ostavin server as its child and passes on what it tells a service manager.\n"
    "\n"
    "  --metrics ADDRESS:PORT   serve the server's figures in Prometheus text format at\n"
    "                           http://ADDRESS:PORT/metrics (IPv6: [ADDRESS]:PORT; port 0: any\n"
    "                           free port, printed)\n"
    "  --help                   this text\n"
    "\n"
    "SERVER is the server's command (default: ostavin-server beside this program, else on the\n"
    "PATH); it must run the server in the process it starts, not in a child of it.\n"
    "With AGONES_SDK_HTTP_PORT set (as Agones sets it in a game server's pod), it tells the Agones\n"
    "SDK when the server is ready (/ready), each watchdog ping of the server (/health), the number\n"
    "of peers as the counter `players`, the names of its channels (as its log writes them) as the\n"
    "list `rooms`, and when the server has shut down (/shutdown): exit status 0, or the signal\n"
    "passed on. A server that failed (another status or signal) is not reported as shut down, so\n"
    "that Agones sees the container fail and replaces it. The server's log then always comes\n"
    "through the supervisor, whose lines say which channels it holds.\n"
    "SIGTERM, SIGINT and SIGHUP go to the server; it exits with the server's status. The server\n"
    "dies with it. When standard output is a pipe or a file (a container's log), the server's\n"
    "lines go there as JSON lines: {\"time\":...,\"level\":...,\"message\":...}.\n";

std::optional<ListenAddress> parseListenAddress(const std::string& text) {
  // The last colon splits off the port, so "[::1]:9123" gives host "[::1]" and port "9123".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos)
    return std::nullopt;
  std::string host = text.substr(0, colon);
  const std::string_view portText = std::string_view(text).substr(colon + 1);
  unsigned port = 0;
  const auto [end, failure] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // "0" passes, asking for any free port; "", "91a", "+1" and "70000" are refused.
  if (portText.empty() || failure != std::errc() || end != portText.data() + portText.size() || port > 65535)
    return std::nullopt;
  ListenAddress listen;
  // "[]" is too short to count as bracketed. An unbracketed IPv6 address such as "::1:80" splits
  // into host "::1", which the IPv4 branch then refuses.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address.sin6_addr) != 1)
      return std::nullopt;
    std::memcpy(&listen.address, &address, sizeof address);
    listen.length = sizeof address;
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton takes only a numeric dotted address, so a name such as "localhost" or an empty
    // host (":9123") is refused.
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
      return std::nullopt;
    std::memcpy(&listen.address, &address, sizeof address);
    listen.length = sizeof address;
  }
  return listen;
}

std::optional<Options> parseOptions(int argc, char** argv, std::string& error) {
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The "--" is consumed: the word after it starts the server's command even if it begins with
    // '-'.
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--help" || arg == "-h") {
      // Parsing goes on after --help, so a later bad option is still reported as an error.
      options.help = true;
    } else if (arg == "--metrics") {
      if (i + 1 >= argc) {
        error = "--metrics needs ADDRESS:PORT";
        return std::nullopt;
      }
      const std::string text = argv[++i];
      options.metrics = parseListenAddress(text);
      if (!options.metrics) {
        error = "not an address and port to listen on: " + text + " (say 0.0.0.0:9123 or [::]:9123)";
        return std::nullopt;
      }
    } else if (arg.starts_with("-")) {
      error = "unknown option " + std::string(arg);
      return std::nullopt;
    } else {
      // `i` is not advanced, so this word becomes the first of options.server.
      break;  // the server's command begins
    }
  }
  for (; i < argc; ++i)
    options.server.emplace_back(argv[i]);
  return options;
}

}  // namespace ostavin::supervise
