#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Limits.h"

namespace ostavin {

// One live channel.
struct Channel {
  Channel() { reset(); }
  void reset() {
    name.clear();
    members.clear();
    hidden = false;
    closedOnLeave = false;
    master = 0;
  }

  std::string name;             // unique among live channels, never empty, at most 255 bytes
  std::vector<PeerId> members;  // in join order, the creator first; relays and notices follow it
  bool hidden;                  // left out of the channel list
  bool closedOnLeave;           // destroyed as soon as its master leaves
  PeerId master;                // the creator, a successor, or noMaster
};

}  // namespace ostavin
