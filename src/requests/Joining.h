#pragma once

#include <string_view>

#include "Limits.h"
#include "Settings.h"
#include "log/Log.h"
#include "output/PeerOutput.h"
#include "protocol/Decode.h"
#include "protocol/OutgoingMessage.h"
#include "registry/Registry.h"

namespace ostavin {

// JoinChannel: a peer joins a channel by name, creating it when no live channel has the name. The
// checks run in a fixed order and the first that fails answers the request; the old members hear
// of a newcomer before the newcomer's response.
class Joining {
public:
  Joining(const Settings& settings, Registry& registry, PeerOutput& output, Log& log, OutgoingMessage& outgoing)
      : settings(settings), registry(registry), output(output), log(log), outgoing(outgoing) {}

  void handle(PeerId sender, const decode::JoinChannel& request);

private:
  void joinExisting(PeerId sender, ChannelId channel, std::string_view name);
  void create(PeerId sender, std::string_view name, std::uint8_t flags);
  void refuse(PeerId sender, std::string_view subject, std::string_view text);

  const Settings& settings;
  Registry& registry;
  PeerOutput& output;
  Log& log;
  OutgoingMessage& outgoing;
};

}  // namespace ostavin
