#include "protocol/MessageHeader.h"
#include "registry/IdList.h"
#include "server/Server.h"

namespace ostavin {

namespace {

constexpr std::size_t registrationMinimum = 3;    // [type][peer]
constexpr std::size_t channelDatagramMinimum = 6; // [type][sender][tag][channel]
constexpr std::size_t peerDatagramMinimum = 8;    // [type][sender][tag][channel][target]

} // namespace

// The datagrams waiting, up to udpDatagramsPerPass, each rewritten in place in udpBuffer and relayed
// from there before the next is taken.
void Server::readUdpDatagram() {
  for (int taken = 0; taken < udpDatagramsPerPass; ++taken) {
    std::size_t length = 0;
    sf::IpAddress source;
    unsigned short sourcePort = 0;
    if (!receiveDatagramNow(udpSocket, udpBuffer.data(), udpBuffer.size(), length, source, sourcePort))
      return;
    handleDatagram(length, source, sourcePort);
  }
}

// Anything that does not check out is dropped without a word: the registration reply is the only
// UDP answer.
void Server::handleDatagram(std::size_t length, const sf::IpAddress& source, std::uint16_t sourcePort) {
  std::uint8_t* datagram = udpBuffer.data();
  if (length == 0)
    return;
  std::uint8_t category = datagram[0] >> 4;

  if (category == UdpRegistrationCategory) {
    if (length < registrationMinimum)
      return;
    PeerId id = readUint16(datagram + 1);
    if (!peers.contains(id))
      return;
    Peer& peer = peers.get(id);
    // The first registered port is kept for the life of the connection, so nobody can redirect
    // a peer's datagrams later.
    if (peer.udpPort != 0 && peer.udpPort != sourcePort)
      return;
    if (peer.address != source)
      return;
    peer.udpPort = sourcePort;
    datagram[0] = UdpRegistrationReplyType;
    udpSocket.send(datagram, length, source, sourcePort);
    return;
  }
  if (category != ChannelMessageCategory && category != PeerMessageCategory)
    return;
  if (length < (category == ChannelMessageCategory ? channelDatagramMinimum : peerDatagramMinimum))
    return;

  // The sender must be a connected peer, at its TCP address, from its registered port.
  PeerId senderId = readUint16(datagram + 1);
  if (!peers.contains(senderId))
    return;
  Peer& sender = peers.get(senderId);
  if (sender.address != source || sender.udpPort != sourcePort)
    return;
  ChannelId channelId = readUint16(datagram + 4);
  if (!holdsId(sender.joinedChannels, channelId))
    return;
  Channel& channel = channels.get(channelId);

  if (category == ChannelMessageCategory) {
    // [type][sender][tag][channel][data] becomes [type][tag][channel][sender][data].
    datagram[1] = datagram[3];
    datagram[2] = datagram[4];
    datagram[3] = datagram[5];
    writeUint16(datagram + 4, senderId);
    for (PeerId member : channel.members) {
      if (member == senderId)
        continue;
      const Peer& receiver = peers.get(member);
      if (receiver.udpPort != 0)
        udpSocket.send(datagram, length, receiver.address, receiver.udpPort);
    }
    return;
  }

  // [type][sender][tag][channel][target][data] becomes [type][tag][channel][sender][data],
  // two bytes shorter, starting at offset 2.
  PeerId target = readUint16(datagram + 6);
  if (!holdsId(channel.members, target))
    return;
  datagram[2] = datagram[0];
  writeUint16(datagram + 6, senderId);
  const Peer& receiver = peers.get(target);
  if (receiver.udpPort != 0)
    udpSocket.send(datagram + 2, length - 2, receiver.address, receiver.udpPort);
}

} // namespace ostavin
