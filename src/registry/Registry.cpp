/*
 * Every membership change updates both sides, the channel's member list and the peer's joined
 * list, and bumps membershipVersion_, so a membership check cached under the old value stops
 * holding. A channel ends in two steps: leave reports ChannelEnds with the lists already updated,
 * and destroyChannel then clears the remaining members' lists, the name index and the record.
 * removePeer requires the peer to be out of every channel.
 */
#include "registry/Registry.h"

#include "Check.h"
#include "IdList.h"

namespace ostavin {

Registry::Registry(std::uint16_t maxPeers, std::uint16_t maxChannels) : maxPeers(maxPeers), maxChannels(maxChannels) {
  channelsByName.max_load_factor(1.0f);
}

std::optional<PeerId> Registry::addPeer(const sf::IpAddress& address, Duration now) {
  std::optional<PeerId> id = peers_.lowestFreeId(maxPeers);
  if (id)
    peers_.create(*id, address, now, ++admissions);
  return id;
}

void Registry::removePeer(PeerId id) {
  OSTAVIN_CHECK(peers_.get(id).joinedChannels.empty());
  peers_.remove(id);
}

void Registry::rename(PeerId id, std::string_view name) { peers_.get(id).name.assign(name); }

void Registry::heardFrom(PeerId id, Duration when) { peers_.get(id).lastActivity = when; }

void Registry::registerUdp(PeerId id, std::uint16_t port) { peers_.get(id).udpPort = port; }

void Registry::moveTo(PeerId id, const sf::IpAddress& address) { peers_.get(id).address = address; }

std::optional<ChannelId> Registry::findChannel(std::string_view name) const {
  auto found = channelsByName.find(name);
  if (found == channelsByName.end())
    return std::nullopt;
  return found->second;
}

bool Registry::isMember(ChannelId channel, PeerId peer) const {
  const Channel* found = channels_.find(channel);
  return found && holdsId(found->members, peer);
}

bool Registry::shareAChannel(PeerId a, PeerId b) const {
  const Peer* first = peers_.find(a);
  if (!first)
    return false;
  for (ChannelId channel : first->joinedChannels)
    if (isMember(channel, b))
      return true;
  return false;
}

bool Registry::nameTaken(ChannelId channel, std::string_view name) const {
  for (PeerId member : channels_.get(channel).members)
    if (peers_.get(member).name == name)
      return true;
  return false;
}

std::optional<ChannelId> Registry::createChannel(std::string_view name, PeerId creator, bool hidden,
                                                 bool closedOnLeave) {
  std::optional<ChannelId> id = channels_.lowestFreeId(maxChannels);
  if (!id)
    return std::nullopt;
  channels_.create(*id, name, creator, hidden, closedOnLeave);
  // The index entry goes in only once the record exists; with every channel ID taken, neither is
  // touched.
  channelsByName.emplace(name, *id);
  join(*id, creator);
  return id;
}

void Registry::join(ChannelId channel, PeerId peer) {
  // A repeated join is a checked error, which keeps both lists free of duplicates.
  OSTAVIN_CHECK(!isMember(channel, peer));
  ++membershipVersion_;
  channels_.get(channel).members.push_back(peer);
  peers_.get(peer).joinedChannels.push_back(channel);
}

Registry::Removal Registry::leave(ChannelId channelId, PeerId peer, bool passMasterOnLeave) {
  Channel& channel = channels_.get(channelId);
  ++membershipVersion_;
  eraseId(channel.members, peer);
  eraseId(peers_.get(peer).joinedChannels, channelId);
  if (channel.members.empty() || (channel.closedOnLeave && channel.master == peer))
    return Removal::ChannelEnds;
  if (channel.master == peer)
    channel.master = passMasterOnLeave ? channel.members.front() : noMaster;
  return Removal::ChannelLives;
}

void Registry::destroyChannel(ChannelId channelId) {
  Channel& channel = channels_.get(channelId);
  ++membershipVersion_;
  for (PeerId member : channel.members)
    eraseId(peers_.get(member).joinedChannels, channelId);
  // The index entry is erased before the record, because the record holds the name it is looked up
  // by.
  channelsByName.erase(channel.name);
  channels_.remove(channelId);
}

}  // namespace ostavin
