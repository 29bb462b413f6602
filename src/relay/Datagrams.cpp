#include <algorithm>
#include <cstring>

#include "registry/IdList.h"
#include "server/Server.h"

namespace ostavin {

using wire::Category;

// The datagrams waiting, up to udpDatagramsPerWake, each rewritten in place in udpBuffer and
// relayed from there before the next is taken.
void Server::readUdpDatagrams() {
  for (int taken = 0; taken < udpDatagramsPerWake; ++taken) {
    std::size_t length = 0;
    sf::IpAddress source;
    std::uint16_t sourcePort = 0;
    if (!udpSocket.receive(udpBuffer.data(), udpBuffer.size(), length, source, sourcePort))
      return;
    handleDatagram(length, source, sourcePort);
  }
}

void Server::takeDatagram(std::span<const std::uint8_t> datagram, const sf::IpAddress& source,
                          std::uint16_t sourcePort) {
  const std::size_t length = std::min(datagram.size(), udpBuffer.size());
  std::memcpy(udpBuffer.data(), datagram.data(), length);
  handleDatagram(length, source, sourcePort);
}

// Anything that does not check out is dropped without a word: the registration reply is the only
// UDP answer.
void Server::handleDatagram(std::size_t length, const sf::IpAddress& source, std::uint16_t sourcePort) {
  if (length == 0)
    return;
  ++messagesIn;
  const Category category = wire::categoryOf(udpBuffer[0]);
  if (category == Category::UdpRegistration) {
    registerUdpPort(length, source, sourcePort);
    return;
  }
  if (category != Category::ChannelMessage && category != Category::PeerMessage)
    return;
  if (length < (category == Category::ChannelMessage ? wire::channelDatagramMinimum : wire::peerDatagramMinimum))
    return;

  // The sender must be a connected peer, at its TCP address, from its registered port.
  const PeerId sender = wire::readU16(&udpBuffer[1]);
  if (!registry_.hasPeer(sender))
    return;
  const Peer& peer = registry_.peer(sender);
  if (peer.address != source || peer.udpPort != sourcePort)
    return;
  const ChannelId channelId = wire::readU16(&udpBuffer[4]);
  if (!holdsId(peer.joinedChannels, channelId))
    return;
  // Every copy counts against the sender's budget; over it, the datagram is dropped, as the network
  // may drop it, and a flood of large datagrams into a full channel cannot take the loop.
  RateBudget& budget = inputs.get(sender).datagrams;
  const Clock::Duration now = clock.uptime();
  if (!budget.available(now))
    return;
  const std::size_t relayed = category == Category::ChannelMessage ? relayChannelDatagram(sender, channelId, length)
                                                                   : relayPeerDatagram(sender, channelId, length);
  budget.charge(now, relayed);
}

// [type][peer][token...] comes back as [A0][peer][token...]. The first registered port is kept for
// the life of the connection, so nobody can redirect a peer's datagrams later.
void Server::registerUdpPort(std::size_t length, const sf::IpAddress& source, std::uint16_t sourcePort) {
  if (length < wire::registrationMinimum)
    return;
  const PeerId id = wire::readU16(&udpBuffer[1]);
  if (!registry_.hasPeer(id))
    return;
  Peer& peer = registry_.peer(id);
  if (peer.udpPort != 0 && peer.udpPort != sourcePort)
    return;
  if (peer.address != source)
    return;
  peer.udpPort = sourcePort;
  udpBuffer[0] = wire::type::udpRegistrationReply;
  udpSocket.send(udpBuffer.data(), length, source, sourcePort);
}

// [type][sender][tag][channel][data] becomes [type][tag][channel][sender][data], for every other
// member with a registered port.
std::size_t Server::relayChannelDatagram(PeerId sender, ChannelId channelId, std::size_t length) {
  std::uint8_t* datagram = udpBuffer.data();
  datagram[1] = datagram[3];
  datagram[2] = datagram[4];
  datagram[3] = datagram[5];
  wire::writeU16(datagram + 4, sender);
  std::size_t relayed = 0;
  for (PeerId member : registry_.channel(channelId).members) {
    if (member == sender)
      continue;
    const Peer& receiver = registry_.peer(member);
    if (receiver.udpPort != 0) {
      udpSocket.send(datagram, length, receiver.address, receiver.udpPort);
      relayed += length;
      ++messagesOut;
    }
  }
  return relayed;
}

// [type][sender][tag][channel][target][data] becomes [type][tag][channel][sender][data], two bytes
// shorter, starting at offset 2.
std::size_t Server::relayPeerDatagram(PeerId sender, ChannelId channelId, std::size_t length) {
  std::uint8_t* datagram = udpBuffer.data();
  const PeerId target = wire::readU16(datagram + 6);
  if (!registry_.isMember(channelId, target))
    return 0;
  datagram[2] = datagram[0];
  wire::writeU16(datagram + 6, sender);
  const Peer& receiver = registry_.peer(target);
  if (receiver.udpPort == 0)
    return 0;
  udpSocket.send(datagram + 2, length - 2, receiver.address, receiver.udpPort);
  ++messagesOut;
  return length - 2;
}

}  // namespace ostavin
