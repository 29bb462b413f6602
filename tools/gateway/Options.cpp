/*
 * Turns the command line into GatewaySettings, starting from the defaults and overwriting only
 * what the options name. The result is a variant: the settings, a request for help, or an error
 * text that main prints above the usage. Every option except --help takes the next argument as its
 * value. Repeated --host and --origin options add to their lists, while any other option given
 * twice keeps its last value.
 */
#include "Options.h"

#include <charconv>
#include <string_view>

namespace ostavin::gateway {

namespace {

// from_chars must take the whole text, so "", "80x", "+5" and "-1" all fail, and a number too
// large for unsigned long fails with result_out_of_range.
bool parseNumber(std::string_view text, unsigned long& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// "HOST:PORT", ":PORT" (the default host) or "PORT".
bool parseAddress(std::string_view text, Address& address) {
  // Only the last colon splits, so "::1:80" gives host "::1" and port 80. "80" and ":80" leave the
  // host as it was, which is the default.
  const std::size_t colon = text.rfind(':');
  const std::string_view portText = colon == std::string_view::npos ? text : text.substr(colon + 1);
  unsigned long port = 0;
  // Port 0 passes here; only --server refuses it.
  if (!parseNumber(portText, port) || port > 65535)
    return false;
  if (colon != std::string_view::npos && colon > 0)
    address.host = std::string(text.substr(0, colon));
  address.port = static_cast<std::uint16_t>(port);
  return true;
}

}  // namespace

std::string usage() {
  return "usage: ostavin-gateway [--listen HOST:PORT] [--server HOST:PORT] [--host NAME]... [--origin ORIGIN]...\n"
         "                       [--static DIR] [--max-connections N]\n"
         "Carries WebSocket connections from browsers to an Ostavin server, each as a TCP connection of its own.\n"
         "  --listen HOST:PORT     where browsers connect (default 127.0.0.1:6180)\n"
         "  --server HOST:PORT     the Ostavin server (default 127.0.0.1:6123)\n"
         "  --host NAME            a name browsers use for the gateway, such as game.example; repeat for more.\n"
         "                         IP addresses, localhost and the --listen host are always accepted\n"
         "  --origin ORIGIN        a page origin allowed to connect, such as https://game.example; repeat for\n"
         "                         more, * for any. Default: only pages this gateway serves itself\n"
         "  --static DIR           serve the files of DIR over plain HTTP on the same port\n"
         "  --max-connections N    open connections at most, WebSockets and HTTP together (default 256)\n"
         "TLS is left to a reverse proxy in front (see docs/gateway.md).\n";
}

std::variant<GatewaySettings, HelpRequested, std::string> parseOptions(int argc, const char* const* argv) {
  GatewaySettings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--help" || option == "-h")
      return HelpRequested{};
    // A last argument without a value is reported here, even when it is no known option.
    if (i + 1 >= argc)
      return "unknown option or missing value: " + std::string(option);
    // The value is taken before the option is checked, so an unknown option also swallows the
    // argument after it.
    const std::string_view value = argv[++i];
    if (option == "--listen") {
      if (!parseAddress(value, settings.listen))
        return "--listen wants HOST:PORT, not " + std::string(value);
    } else if (option == "--server") {
      // --listen may name port 0, but the server must be reachable on a real port.
      if (!parseAddress(value, settings.server) || settings.server.port == 0)
        return "--server wants HOST:PORT, not " + std::string(value);
    } else if (option == "--host") {
      // A colon, slash or space would mean a port, a scheme or a path, none of which hostAllowed
      // ever compares a bare name with.
      if (value.empty() || value.find_first_of(":/ ") != std::string_view::npos)
        return "--host wants a name such as game.example, without port or scheme, not " + std::string(value);
      settings.hosts.emplace_back(value);
    } else if (option == "--origin") {
      if (value.empty())
        return "--origin wants an origin such as https://game.example, or *";
      settings.origins.emplace_back(value);
    } else if (option == "--static") {
      settings.staticRoot = std::string(value);
    } else if (option == "--max-connections") {
      unsigned long count = 0;
      // Zero would admit nothing at all, so the count must be from 1 to 65536.
      if (!parseNumber(value, count) || count == 0 || count > 65536)
        return "--max-connections wants a number from 1 to 65536, not " + std::string(value);
      settings.maxConnections = count;
    } else {
      return "unknown option: " + std::string(option);
    }
  }
  return settings;
}

}  // namespace ostavin::gateway
