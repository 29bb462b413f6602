#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Limits.h"

namespace ostavin {

// One live channel. Changed only through Registry.
struct Channel {
  Channel(std::string_view name, PeerId master, bool hidden, bool closedOnLeave)
      : name(name), hidden(hidden), closedOnLeave(closedOnLeave), master(master) {}

  std::string name;             // unique among live channels, never empty, at most 255 bytes
  std::vector<PeerId> members;  // in join order, the creator first; relays and notices follow it
  bool hidden;                  // left out of the channel list
  bool closedOnLeave;           // destroyed as soon as its master leaves
  PeerId master;                // the creator, a successor, or noMaster
};

}  // namespace ostavin
