/*
 * Runs the JoinChannel request from its decoded form, taking name and flags from it rather than
 * from raw bytes. handle checks the name, then looks it up in the registry to pick joinExisting or
 * create; every failure goes through refuse, which sends a JoinChannel refusal quoting the subject
 * given. All messages are composed in the shared outgoing buffer, and each is sent before the next
 * one is started there.
 */
#include "requests/Joining.h"

#include "IdList.h"
#include "protocol/Compose.h"

namespace ostavin {

void Joining::handle(PeerId sender, const decode::JoinChannel& request) {
  const std::string_view name = request.name;
  // Channel names travel behind a one-byte length in join responses and the channel list, so a
  // longer name could never be described exactly: such joins are refused.
  if (name.size() > longestName) {
    // Only the first longestName bytes of the name are quoted back.
    refuse(sender, name.substr(0, longestName), "Channel name is too long");
    return;
  }
  if (registry.peer(sender).name.empty()) {
    refuse(sender, name, "Set a name before joining a channel");
    return;
  }
  if (std::optional<ChannelId> existing = registry.findChannel(name))
    joinExisting(sender, *existing, name);
  else
    create(sender, name, request.flags);
}

void Joining::joinExisting(PeerId sender, ChannelId channelId, std::string_view name) {
  const Peer& peer = registry.peer(sender);
  if (holdsId(peer.joinedChannels, channelId)) {
    refuse(sender, name, "You are in this channel already");
    return;
  }
  if (registry.nameTaken(channelId, peer.name)) {
    refuse(sender, name, "Name already taken");
    return;
  }
  log.write(LogEvent::Join, sender, " | ", ClientText{peer.name}, " joined channel ", ClientText{name});
  // Sent before registry.join, so the newcomer is not among the members reached; nullopt means
  // none of them is skipped.
  output.sendToEach(registry.members(channelId), std::nullopt,
                    compose::memberUpdate(outgoing, channelId, sender, false, peer.name));
  // The response lists the members that were there before the newcomer, in join order.
  const Channel& channel = registry.channel(channelId);
  // The outgoing buffer is restarted only after the update has gone to every old member.
  compose::startJoinedExisting(outgoing, channel.name, channelId);
  for (PeerId member : channel.members)
    compose::appendMember(outgoing, member, channel.master == member, registry.peer(member).name);
  // Joined only after the list is built, so the newcomer does not appear in its own response.
  registry.join(channelId, sender);
  output.send(sender, outgoing.frame());
}

void Joining::create(PeerId sender, std::string_view name, std::uint8_t flags) {
  const Peer& peer = registry.peer(sender);
  // These limits apply only to creating a channel; joining an existing one is not checked against
  // them.
  if (peer.joinedChannels.size() >= settings.maxChannelsPerPeer) {
    refuse(sender, name, "You joined too many channels");
    return;
  }
  if (registry.channels().count() >= settings.maxChannels) {
    refuse(sender, name, "Channels limit reached");
    return;
  }
  const bool hidden = (flags & wire::hiddenFlag) != 0;
  const bool closedOnLeave = (flags & wire::closedOnLeaveFlag) != 0;
  std::optional<ChannelId> channel = registry.createChannel(name, sender, hidden, closedOnLeave);
  // A creation the registry declines leaves the request unanswered and unlogged.
  if (!channel)
    return;
  log.write(LogEvent::ChannelCreated, "Created channel ", ClientText{name}, hidden ? ", hidden" : "",
            closedOnLeave ? ", closed on leave" : "");
  log.write(LogEvent::Join, sender, " | Peer ", ClientText{peer.name}, " joined channel ", ClientText{name});
  output.send(sender, compose::joinCreated(outgoing, name, *channel));
}

void Joining::refuse(PeerId sender, std::string_view subject, std::string_view text) {
  output.send(sender, compose::refusal(outgoing, wire::RequestCode::JoinChannel, subject, text));
}

}  // namespace ostavin
