#pragma once
// The command line of ostavin-cli.

#include <cstdint>
#include <optional>
#include <string>

namespace ostavin::cli {

struct Options {
  std::string host = "127.0.0.1";  // server address or name
  std::uint16_t port = 6123;       // server TCP port (UDP uses the same number)
  std::string name;                // name to set once connected; empty: none
  std::string channel;             // channel to join once named; empty: none
  bool hidden = false;             // create --channel hidden
  bool closedOnLeave = false;      // create --channel closed when its master leaves
  std::optional<bool> color;       // forced on or off; unset: on for a terminal without NO_COLOR
  bool reconnect = false;          // when the connection is lost, take the session back, or rejoin
  bool probe = false;              // check that the server admits a client, then stop
  bool help = false;               // print the usage and stop
};

// Parses argv; on a mistake returns nothing and writes why to `error`.
std::optional<Options> parseOptions(int argc, char** argv, std::string& error);

extern const char* const usage;

}  // namespace ostavin::cli
