/*
 * Turns argv into an Options, starting from the defaults in Options.h and overwriting one field
 * per flag, so when a flag repeats the last one wins. A flag that takes a value consumes the next
 * argument through the `value` lambda. The first two bare arguments are the host and then the
 * port. The first mistake stops parsing and returns nothing, with `error` set to one line that
 * main prints before `usage`.
 */
#include "Options.h"

#include <charconv>
#include <string_view>

namespace ostavin::cli {

// Printed alone for --help, and after the error line when parsing fails, so it must end with a
// newline.
const char* const usage =
    "Usage: ostavin-cli [options] [HOST [PORT]]\n"
    "       ostavin-cli --probe HOST PORT\n"
    "Chat through an Ostavin server: typed lines go to the current channel.\n"
    "\n"
    "Options:\n"
    "  --host HOST      server address (default 127.0.0.1)\n"
    "  --port PORT      server port (default 6123)\n"
    "  --name NAME      name to take once connected\n"
    "  --channel NAME   channel to join (or create) once named\n"
    "  --hidden         create that channel hidden from the channel list\n"
    "  --closed         create that channel closed when its creator leaves\n"
    "  --reconnect      when the connection is lost, take the session back (same peer, name\n"
    "                   and channels); once it is gone, connect as new and take the name and\n"
    "                   channels back; after 10 failed attempts a second apart, keep trying,\n"
    "                   waiting longer each time, up to 30 s\n"
    "  --probe          connect, send the handshake and exit: 0 when the server admits the\n"
    "                   client within 2 s, 1 otherwise; one line says which (for readiness checks)\n"
    "  --color, --no-color   force coloured output on or off\n"
    "  --help           this text\n"
    "\n"
    "Commands, typed on a line of their own:\n"
    "  /join NAME [hidden] [closed]   join or create a channel; it becomes current\n"
    "  /leave [NAME]                  leave the current (or named) channel\n"
    "  /list                          list the visible channels\n"
    "  /who                           list the members of the current channel\n"
    "  /msg PEER TEXT                 send TEXT to one member (ID or name) of the current channel;\n"
    "                                 quote a name with spaces: /msg \"ann lee\" hi\n"
    "  /name NEW                      change your name\n"
    "  /quit                          leave (so does the end of input)\n"
    "  /help                          these commands\n"
    "A line that starts with // is sent as a message starting with /.\n";

namespace {
// Accepts only text that is entirely a decimal number from 1 to 65535, and leaves `port` unchanged
// otherwise. For example, "8080x" fails because `end` stops at the x, "0" and "70000" fail on
// range, and "-1" and "+1" fail because from_chars on an unsigned takes no sign.
bool parsePort(std::string_view text, std::uint16_t& port) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
    return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}
}  // namespace

std::optional<Options> parseOptions(int argc, char** argv, std::string& error) {
  Options options;
  // Counts the bare arguments taken so far: 0 means the next one is the host, 1 means the port.
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Advances the outer `i` past the value, so the loop never reads that value as a flag. A
    // trailing "--name" gives "--name needs a value".
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        error = std::string(arg) + " needs a value";
        return false;
      }
      into = argv[++i];
      return true;
    };
    std::string text;
    // --help does not stop the loop, so a bad option after it is still reported as an error.
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--host") {
      if (!value(options.host))
        return std::nullopt;
    } else if (arg == "--port") {
      if (!value(text))
        return std::nullopt;
      if (!parsePort(text, options.port)) {
        error = "not a port: " + text;
        return std::nullopt;
      }
    } else if (arg == "--name") {
      if (!value(options.name))
        return std::nullopt;
    } else if (arg == "--channel") {
      if (!value(options.channel))
        return std::nullopt;
    } else if (arg == "--hidden") {
      options.hidden = true;
    } else if (arg == "--closed") {
      options.closedOnLeave = true;
    } else if (arg == "--reconnect") {
      options.reconnect = true;
    } else if (arg == "--probe") {
      options.probe = true;
    } else if (arg == "--color") {
      options.color = true;
    } else if (arg == "--no-color") {
      options.color = false;
    } else if (!arg.empty() && arg[0] == '-') {
      error = "unknown option " + std::string(arg);
      return std::nullopt;
    } else if (positional == 0) {
      // A bare host replaces any earlier --host, and a later --host replaces it in turn.
      options.host = arg;
      ++positional;
    } else if (positional == 1) {
      if (!parsePort(arg, options.port)) {
        error = "not a port: " + std::string(arg);
        return std::nullopt;
      }
      ++positional;
    } else {
      // Only HOST and PORT may be given bare; a third bare argument is an error.
      error = "too many arguments";
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace ostavin::cli
