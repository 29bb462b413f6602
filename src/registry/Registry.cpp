#include "registry/Registry.h"

#include "registry/IdList.h"

namespace ostavin {

Registry::Registry(std::uint16_t maxPeers, std::uint16_t maxChannels) : maxPeers(maxPeers), maxChannels(maxChannels) {
  channelsByName.max_load_factor(1.0f);
}

const Channel& Registry::channel(ChannelId id) const {
  static const Channel none;
  const Channel* found = channels_.find(id);
  return found ? *found : none;
}

std::optional<PeerId> Registry::addPeer() {
  std::optional<PeerId> id = peers_.lowestFreeId(maxPeers);
  if (!id)
    return std::nullopt;
  peers_.create(*id);
  peers_.get(*id).admission = ++admissions;
  return id;
}

void Registry::removePeer(PeerId id) { peers_.remove(id); }

std::optional<ChannelId> Registry::findChannel(std::string_view name) const {
  auto found = channelsByName.find(name);
  if (found == channelsByName.end())
    return std::nullopt;
  return found->second;
}

bool Registry::isMember(ChannelId channel, PeerId peer) const { return holdsId(this->channel(channel).members, peer); }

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
  for (PeerId member : this->channel(channel).members) {
    const Peer* other = peers_.find(member);
    if (other && other->name == name)
      return true;
  }
  return false;
}

std::optional<ChannelId> Registry::createChannel(std::string_view name, PeerId creator, bool hidden,
                                                 bool closedOnLeave) {
  std::optional<ChannelId> id = channels_.lowestFreeId(maxChannels);
  if (!id)
    return std::nullopt;
  channels_.create(*id);
  channelsByName.emplace(name, *id);
  Channel& channel = channels_.get(*id);
  channel.name.assign(name);
  channel.master = creator;
  channel.hidden = hidden;
  channel.closedOnLeave = closedOnLeave;
  join(*id, creator);
  return id;
}

void Registry::join(ChannelId channel, PeerId peer) {
  channels_.get(channel).members.push_back(peer);
  peers_.get(peer).joinedChannels.push_back(channel);
}

Registry::Removal Registry::removeMember(ChannelId channelId, PeerId peer, bool passMasterOnLeave) {
  Channel& channel = channels_.get(channelId);
  eraseId(channel.members, peer);
  if (channel.members.empty() || (channel.closedOnLeave && channel.master == peer))
    return Removal::ChannelEnds;
  if (channel.master == peer)
    channel.master = passMasterOnLeave ? channel.members.front() : noMaster;
  return Removal::ChannelLives;
}

void Registry::destroyChannel(ChannelId channelId) {
  Channel& channel = channels_.get(channelId);
  for (PeerId member : channel.members)
    eraseId(peers_.get(member).joinedChannels, channelId);
  channelsByName.erase(channel.name);
  channels_.remove(channelId);
}

}  // namespace ostavin
