#pragma once

#include <cstdint>

namespace ostavin {

// First payload byte of a request, and of the response that answers it.
enum RequestCode : std::uint8_t {
  SetName = 1,
  JoinChannel = 2,
  LeaveChannel = 3,
  ChannelList = 4,
};

// Second byte of a response.
enum ResponseStatus : std::uint8_t {
  Refused = 0,
  Done = 1,
};

} // namespace ostavin
