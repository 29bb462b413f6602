#pragma once

#include <chrono>
#include <cstdint>

namespace ostavin {

// The limits and switches a server is constructed with; read-only afterwards. The product uses the
// defaults; tests construct servers with other values.
struct Settings {
  std::uint16_t maxPending = 16;         // pending-connection slots 0-15
  std::uint16_t maxPeers = 128;          // PeerIds 0-127
  std::uint16_t maxChannels = 32;        // ChannelIds 0-31: at most 32 channels at once
  std::uint16_t maxChannelsPerPeer = 4;  // a peer in this many channels may create no other
  bool channelListEnabled = true;        // false: ChannelList requests are ignored
  bool logEnabled = true;                // false: nothing is written to standard output
  bool passMasterOnLeave = true;         // a leaving master hands over to the longest-standing member
  // Period of the heartbeat and the time-out check; a peer silent for twice this is timed out.
  // Zero switches both off.
  std::chrono::seconds heartbeatInterval{3};
};

}  // namespace ostavin
