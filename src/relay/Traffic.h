#pragma once

#include <cstdint>

namespace ostavin {

// What went through the server, for its status line: complete messages and datagrams taken from
// peers, and datagrams relayed to them (the TCP relays are counted by the output).
struct Traffic {
  std::uint64_t messagesIn = 0;
  std::uint64_t datagramsRelayed = 0;
};

}  // namespace ostavin
