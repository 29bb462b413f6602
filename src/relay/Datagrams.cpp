#include "relay/Datagrams.h"

#include <algorithm>
#include <cstring>
#include <variant>

namespace ostavin {

// Each call's datagrams are rewritten where they lie, and every copy of them goes out in one call.
void Datagrams::readWaiting() {
  for (int call = 0; call < udpCallsPerWake; ++call) {
    const std::span<const ReceivedDatagram> waiting = socket.receiveWaiting();
    for (const ReceivedDatagram& datagram : waiting)
      handle(datagram.data, datagram.size, datagram.source, datagram.sourcePort);
    socket.sendQueued();
    if (waiting.size() < udpDatagramsPerCall)
      return;
  }
}

void Datagrams::take(std::span<const std::uint8_t> datagram, const sf::IpAddress& source, std::uint16_t sourcePort) {
  const std::size_t length = std::min(datagram.size(), buffer.size());
  if (length == 0)
    return;  // an empty span may have no storage at all
  std::memcpy(buffer.data(), datagram.data(), length);
  handle(buffer.data(), length, source, sourcePort);
  socket.sendQueued();
}

void Datagrams::handle(std::uint8_t* bytes, std::size_t length, const sf::IpAddress& source, std::uint16_t sourcePort) {
  if (length == 0)
    return;
  ++traffic.messagesIn;
  const decode::Datagram datagram = decode::datagram({bytes, length});
  if (const auto* registration = std::get_if<decode::UdpRegistration>(&datagram)) {
    registerPort(*registration, bytes, length, source, sourcePort);
    return;
  }
  // The sender must be a connected peer, at its TCP address, from its registered port, in the
  // channel it names.
  PeerId sender{};
  ChannelId channel{};
  if (const auto* toChannel = std::get_if<decode::ChannelDatagram>(&datagram)) {
    sender = toChannel->sender;
    channel = toChannel->channel;
  } else if (const auto* toPeer = std::get_if<decode::PeerDatagram>(&datagram)) {
    sender = toPeer->sender;
    channel = toPeer->channel;
  } else {
    return;
  }
  const Peer* peer = registry.findPeer(sender);
  if (!peer || peer->address != source || peer->udpPort != sourcePort || !registry.isMember(channel, sender))
    return;
  // Every copy counts against the sender's budget; over it, the datagram is dropped, as the network
  // may drop it, and a flood of large datagrams into a full channel cannot take the loop.
  RateBudget& budget = peers.input(sender).datagrams;
  const Clock::Duration now = clock.uptime();
  if (!budget.available(now))
    return;
  const std::size_t relayed = std::holds_alternative<decode::ChannelDatagram>(datagram)
                                  ? relayToChannel(std::get<decode::ChannelDatagram>(datagram), bytes, length)
                                  : relayToPeer(std::get<decode::PeerDatagram>(datagram), bytes, length);
  budget.charge(now, relayed);
}

// [type][peer][token...] comes back as [A0][peer][token...], from the peer's TCP address only. A
// revision-3 peer's first registered port is kept for the life of its connection, so nobody behind
// the same address can redirect its datagrams later. A revision-4 registration carries the session
// key, [type][peer][key][token...]: with it the port may move (a NAT that picked a new one); without
// it nothing happens, so nobody behind the same address can take the stream over.
void Datagrams::registerPort(const decode::UdpRegistration& registration, std::uint8_t* bytes, std::size_t length,
                             const sf::IpAddress& source, std::uint16_t sourcePort) {
  const Peer* peer = registry.findPeer(registration.peer);
  if (!peer || peer->address != source)
    return;
  const Session& session = peers.session(registration.peer);
  if (session.revision == 4) {
    if (length < wire::keyedRegistrationMinimum || !isKey(session.key, bytes + 3))
      return;
  } else if (peer->udpPort != 0 && peer->udpPort != sourcePort) {
    return;
  }
  registry.registerUdp(registration.peer, sourcePort);
  bytes[0] = wire::type::udpRegistrationReply;
  socket.queue(bytes, length, source, sourcePort);
}

// [type][sender][tag][channel][data] becomes [type][tag][channel][sender][data], for every other
// member with a registered port.
std::size_t Datagrams::relayToChannel(const decode::ChannelDatagram& datagram, std::uint8_t* bytes,
                                      std::size_t length) {
  bytes[1] = bytes[3];
  wire::writeId(bytes + 2, datagram.channel);
  wire::writeId(bytes + 4, datagram.sender);
  std::size_t relayed = 0;
  for (PeerId member : registry.members(datagram.channel)) {
    const Peer& receiver = registry.peer(member);
    if (member == datagram.sender || receiver.udpPort == 0)
      continue;
    socket.queue(bytes, length, receiver.address, receiver.udpPort);
    relayed += length;
    ++traffic.datagramsRelayed;
  }
  return relayed;
}

// [type][sender][tag][channel][target][data] becomes [type][tag][channel][sender][data], two bytes
// shorter, starting at offset 2.
std::size_t Datagrams::relayToPeer(const decode::PeerDatagram& datagram, std::uint8_t* bytes, std::size_t length) {
  if (!registry.isMember(datagram.channel, datagram.target))
    return 0;
  const Peer& receiver = registry.peer(datagram.target);
  if (receiver.udpPort == 0)
    return 0;
  bytes[2] = bytes[0];
  wire::writeId(bytes + 6, datagram.sender);
  socket.queue(bytes + 2, length - 2, receiver.address, receiver.udpPort);
  ++traffic.datagramsRelayed;
  return length - 2;
}

}  // namespace ostavin
