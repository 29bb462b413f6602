/*
 * Handles JoinChannel on the Server from raw bytes: byte 0 is the request code, byte 1 the flags
 * and the rest the channel name. A valid request either joins an existing channel, telling its
 * members first, or creates a new one for the sender, the flags choosing whether it is hidden and
 * closed on leave. Each failed check sends a JoinChannel refusal naming the channel and ends the
 * request.
 */
#include "protocol/Compose.h"
#include "registry/IdList.h"
#include "server/Server.h"

namespace ostavin {

using wire::RequestCode;

// The checks run in a fixed order; the first that fails answers the request.
void Server::handleJoinChannel(PeerId sender, const std::uint8_t* payload, std::uint32_t size) {
  // With the code and flags in the first two bytes, a size of 2 or less leaves no name; a size of
  // 7 gives a five-byte name.
  if (size <= 2) {
    sendRefusal(RequestCode::JoinChannel, sender, {}, "Can't join a channel with a blank name");
    return;
  }
  std::string_view name(reinterpret_cast<const char*>(payload + 2), size - 2);
  // Channel names travel behind a one-byte length in join responses and the channel list, so a
  // longer name could never be described exactly: such joins are refused.
  if (name.size() > longestName) {
    // The refusal quotes only the first longestName bytes of the name.
    sendRefusal(RequestCode::JoinChannel, sender, name.substr(0, longestName), "Channel name is too long");
    return;
  }
  // An unnamed peer is refused before the lookup, so it can neither join nor create a channel.
  if (registry_.peer(sender).name.empty()) {
    sendRefusal(RequestCode::JoinChannel, sender, name, "Set a name before joining a channel");
    return;
  }
  if (std::optional<ChannelId> existing = registry_.findChannel(name))
    joinExistingChannel(sender, *existing, name);
  else
    createChannel(sender, name, payload[1]);
}

void Server::joinExistingChannel(PeerId sender, ChannelId channelId, std::string_view name) {
  Peer& peer = registry_.peer(sender);
  if (holdsId(peer.joinedChannels, channelId)) {
    sendRefusal(RequestCode::JoinChannel, sender, name, "You are in this channel already");
    return;
  }
  // Member names must differ within a channel, so a peer whose name is already used there is
  // refused.
  if (registry_.nameTaken(channelId, peer.name)) {
    sendRefusal(RequestCode::JoinChannel, sender, name, "Name already taken");
    return;
  }
  log.write(LogEvent::Join, sender, " | ", ClientText{peer.name}, " joined channel ", ClientText{name});

  // The old members hear of the newcomer before the newcomer's response.
  compose::Frame update = compose::memberUpdate(outgoing, channelId, sender, false, peer.name);
  // registry_.join has not run yet, so only the old members hear, and the newcomer gets no update
  // about itself.
  for (PeerId member : registry_.channel(channelId).members)
    output.send(member, update);
  // Composed before registry_.join, so the response describes the channel as it stood without the
  // newcomer.
  compose::Frame response = compose::joinedExisting(outgoing, registry_, channelId);
  registry_.join(channelId, sender);
  output.send(sender, response);
}

void Server::createChannel(PeerId sender, std::string_view name, std::uint8_t flags) {
  Peer& peer = registry_.peer(sender);
  // Both limits are checked only when creating; joining an existing channel is not held to them
  // here.
  if (peer.joinedChannels.size() >= settings_.maxChannelsPerPeer) {
    sendRefusal(RequestCode::JoinChannel, sender, name, "You joined too many channels");
    return;
  }
  if (registry_.channels().count() >= settings_.maxChannels) {
    sendRefusal(RequestCode::JoinChannel, sender, name, "Channels limit reached");
    return;
  }
  const bool hidden = (flags & wire::hiddenFlag) != 0;
  const bool closedOnLeave = (flags & wire::closedOnLeaveFlag) != 0;
  std::optional<ChannelId> channelId = registry_.createChannel(name, sender, hidden, closedOnLeave);
  // When the registry declines to create the channel, the request gets no answer and nothing is
  // logged.
  if (!channelId)
    return;
  log.write(LogEvent::ChannelCreated, "Created channel ", ClientText{name}, hidden ? ", hidden" : "",
            closedOnLeave ? ", closed on leave" : "");
  log.write(LogEvent::Join, sender, " | Peer ", ClientText{peer.name}, " joined channel ", ClientText{name});
  output.send(sender, compose::joinCreated(outgoing, name, *channelId));
}

}  // namespace ostavin
