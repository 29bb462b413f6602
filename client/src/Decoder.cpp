#include "ostavin/Decoder.h"

namespace ostavin::client {

namespace {

std::string_view textOf(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

constexpr std::uint8_t statusDone = 1;
constexpr std::uint8_t statusRefused = 0;

Event unknown(std::uint8_t typeByte, ByteView payload) {
  return UnknownMessage{Transport::Tcp, typeByte, payload};
}

// [code][0][L][subject L][error text to the end]
Event decodeRefusal(RequestCode code, ByteView payload) {
  if (payload.size() < 3) return unknown(type::response, payload);
  const std::size_t subjectLength = payload[2];
  if (payload.size() < 3 + subjectLength) return unknown(type::response, payload);
  return RequestRefused{code, textOf(payload.subspan(3, subjectLength)), textOf(payload.subspan(3 + subjectLength))};
}

// [0][1][peer u16][banner] or [0][0][reason]
Event decodeConnect(ByteView payload) {
  if (payload[1] == statusDone && payload.size() >= 4) {
    return Connected{readU16(payload.data() + 2), textOf(payload.subspan(4))};
  }
  if (payload[1] == statusRefused) return ConnectRefused{textOf(payload.subspan(2))};
  return unknown(type::response, payload);
}

// [1][1][L][name L]
Event decodeNameSet(ByteView payload) {
  if (payload.size() < 3 || payload.size() != 3u + payload[2]) return unknown(type::response, payload);
  return NameSet{textOf(payload.subspan(3))};
}

// [2][1][created][L][name L][channel u16][members...]
Event decodeChannelJoined(ByteView payload) {
  if (payload.size() < 4) return unknown(type::response, payload);
  const std::size_t nameLength = payload[3];
  if (payload.size() < 6 + nameLength || payload[2] > 1) return unknown(type::response, payload);
  const ByteView members = payload.subspan(6 + nameLength);
  const bool created = payload[2] == 1;
  if ((created && !members.empty()) || !MemberList::wellFormed(members)) {
    return unknown(type::response, payload);
  }
  return ChannelJoined{readU16(payload.data() + 4 + nameLength), textOf(payload.subspan(4, nameLength)), created,
                       MemberList(members)};
}

// [3][1][channel u16]
Event decodeChannelLeft(ByteView payload) {
  if (payload.size() != 4) return unknown(type::response, payload);
  return ChannelLeft{readU16(payload.data() + 2)};
}

// [4][1][entries...]
Event decodeChannelList(ByteView payload) {
  const ByteView entries = payload.subspan(2);
  if (!ChannelSummaryList::wellFormed(entries)) return unknown(type::response, payload);
  return ChannelList{ChannelSummaryList(entries)};
}

Event decodeResponse(ByteView payload) {
  if (payload.size() < 2) return unknown(type::response, payload);
  const auto code = static_cast<RequestCode>(payload[0]);
  if (code == RequestCode::Connect) return decodeConnect(payload);
  const std::uint8_t status = payload[1];
  if (status == statusRefused && (code == RequestCode::SetName || code == RequestCode::JoinChannel)) {
    return decodeRefusal(code, payload);
  }
  if (status != statusDone) return unknown(type::response, payload);
  switch (code) {
    case RequestCode::SetName: return decodeNameSet(payload);
    case RequestCode::JoinChannel: return decodeChannelJoined(payload);
    case RequestCode::LeaveChannel: return decodeChannelLeft(payload);
    case RequestCode::ChannelList: return decodeChannelList(payload);
    default: return unknown(type::response, payload);
  }
}

// [channel u16][peer u16] is MemberLeft; with [master u8][name...] it is MemberUpdate.
Event decodeMemberNotice(ByteView payload) {
  if (payload.size() < 4) return unknown(type::memberNotice, payload);
  const ChannelId channel = readU16(payload.data());
  const PeerId peer = readU16(payload.data() + 2);
  if (payload.size() == 4) return MemberLeft{channel, peer};
  return MemberUpdate{channel, peer, payload[4] != 0, textOf(payload.subspan(5))};
}

// [tag][channel u16][sender u16][data...], the same for TCP payloads and UDP after the type byte.
template <class Relayed>
Relayed decodeRelayed(Transport transport, std::uint8_t typeByte, ByteView body) {
  return Relayed{transport,
                 static_cast<std::uint8_t>(typeByte & 0x0F),
                 body[0],
                 readU16(body.data() + 1),
                 readU16(body.data() + 3),
                 body.subspan(relayedPrefix)};
}

}  // namespace

Event decodeMessage(std::uint8_t typeByte, ByteView payload) {
  if (typeByte == type::response) return decodeResponse(payload);
  if (typeByte == type::memberNotice) return decodeMemberNotice(payload);
  if (typeByte == type::heartbeat && payload.empty()) return Heartbeat{};
  if (payload.size() >= relayedPrefix) {
    if (category(typeByte) == type::channelMessage) {
      return decodeRelayed<ChannelMessage>(Transport::Tcp, typeByte, payload);
    }
    if (category(typeByte) == type::peerMessage) {
      return decodeRelayed<PeerMessage>(Transport::Tcp, typeByte, payload);
    }
  }
  return unknown(typeByte, payload);
}

Event decodeDatagram(ByteView datagram) {
  if (datagram.empty()) return UnknownMessage{Transport::Udp, 0, datagram};
  const std::uint8_t typeByte = datagram[0];
  const ByteView body = datagram.subspan(1);
  if (typeByte == type::udpRegistrationReply && body.size() >= 2) {
    return UdpRegistered{readU16(body.data()), body.subspan(2)};
  }
  if (body.size() >= relayedPrefix) {
    if (category(typeByte) == type::channelMessage) {
      return decodeRelayed<ChannelMessage>(Transport::Udp, typeByte, body);
    }
    if (category(typeByte) == type::peerMessage) {
      return decodeRelayed<PeerMessage>(Transport::Udp, typeByte, body);
    }
  }
  return UnknownMessage{Transport::Udp, typeByte, datagram};
}

}  // namespace ostavin::client
