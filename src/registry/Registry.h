#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Limits.h"
#include "SlotTable.h"
#include "registry/Channel.h"
#include "registry/Peer.h"

namespace ostavin {

// Channel names looked up by their exact bytes, with string_view keys and no temporary strings.
struct ChannelNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
using ChannelNameIndex = std::unordered_map<std::string, ChannelId, ChannelNameHash, std::equal_to<>>;

// Who is connected and which channels exist: the peers, the channels, the name index, and the
// rules that keep them consistent (membership on both sides, master succession, teardown). Every
// change goes through here; the records it hands out are read-only. It knows nothing of sockets,
// bytes or the log; the server tells the peers what changed.
class Registry {
public:
  using Duration = std::chrono::milliseconds;

  Registry(std::uint16_t maxPeers, std::uint16_t maxChannels);

  const SlotTable<Peer, PeerId>& peers() const { return peers_; }
  const SlotTable<Channel, ChannelId>& channels() const { return channels_; }

  bool hasPeer(PeerId id) const { return peers_.contains(id); }
  bool hasChannel(ChannelId id) const { return channels_.contains(id); }
  const Peer& peer(PeerId id) const { return peers_.get(id); }
  const Channel& channel(ChannelId id) const { return channels_.get(id); }
  const Peer* findPeer(PeerId id) const { return peers_.find(id); }
  std::span<const PeerId> members(ChannelId id) const { return channels_.get(id).members; }

  // --- Peers. ---

  // A new peer under the lowest free ID, or nothing when the server is full.
  std::optional<PeerId> addPeer(const sf::IpAddress& address, Duration now);
  // Frees the peer's record and ID; it must be out of every channel already.
  void removePeer(PeerId id);
  void rename(PeerId id, std::string_view name);
  void heardFrom(PeerId id, Duration when);
  void registerUdp(PeerId id, std::uint16_t port);
  // A session taken back on a connection from another address.
  void moveTo(PeerId id, const sf::IpAddress& address);

  // --- Channels. ---

  std::optional<ChannelId> findChannel(std::string_view name) const;
  bool isMember(ChannelId channel, PeerId peer) const;
  // Changes whenever some channel's members change (a join, a leave, a channel's end): a
  // membership seen under one value still holds while it stays the same.
  std::uint64_t membershipVersion() const { return membershipVersion_; }
  // Whether two peers are members of one channel together.
  bool shareAChannel(PeerId a, PeerId b) const;
  // A member of `channel` already has this name.
  bool nameTaken(ChannelId channel, std::string_view name) const;

  // A new channel under the lowest free ID with `creator` as its only member and master, or
  // nothing when all channel IDs are taken.
  std::optional<ChannelId> createChannel(std::string_view name, PeerId creator, bool hidden, bool closedOnLeave);
  void join(ChannelId channel, PeerId peer);

  // Takes `peer` out of the channel, both sides. When the channel must end (no member left, or its
  // closed-on-leave master gone) it says so and changes nothing else; otherwise a leaving master
  // hands over to the longest-standing member, or to nobody.
  enum class Removal { ChannelLives, ChannelEnds };
  Removal leave(ChannelId channel, PeerId peer, bool passMasterOnLeave);
  // Takes the channel out of its remaining members' lists, the name index and the table.
  void destroyChannel(ChannelId channel);

private:
  std::uint16_t maxPeers;
  std::uint16_t maxChannels;
  SlotTable<Peer, PeerId> peers_;           // by PeerId
  SlotTable<Channel, ChannelId> channels_;  // by ChannelId
  ChannelNameIndex channelsByName;          // live channels by exact name
  std::uint32_t admissions = 0;
  std::uint64_t membershipVersion_ = 0;
};

}  // namespace ostavin
