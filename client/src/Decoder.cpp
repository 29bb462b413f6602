/*
 * Turns the server's framed TCP messages and UDP datagrams into Event values, falling back to
 * UnknownMessage whenever a layout check fails rather than reading past the end. decodeMessage
 * dispatches on the type byte: responses go through decodeResponse, which picks a per-request
 * decoder from the request code in byte 0 and the status in byte 1. Notifications, heartbeats and
 * relayed channel or peer messages are handled directly. decodeDatagram does the same for UDP,
 * where the type byte is the datagram's first byte. Text and byte fields in the returned events
 * are views into the input, so they stay valid only as long as the caller's buffer does.
 */
#include "ostavin/Decoder.h"

namespace ostavin::client {

namespace {

// Reinterprets the bytes as characters without copying or checking the encoding; the view aliases
// the input buffer.
std::string_view textOf(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

constexpr auto statusDone = static_cast<std::uint8_t>(wire::Status::Done);
constexpr auto statusRefused = static_cast<std::uint8_t>(wire::Status::Refused);

// [0][status][peer u16][key 16] in front of the banner.
constexpr std::size_t answerFixedPart = 4 + sessionKeySize;

// Every malformed or unrecognised TCP message ends up here, keeping the original type byte and the
// whole payload so the caller can still log or skip it.
Event unknown(std::uint8_t typeByte, ByteView payload) { return UnknownMessage{Transport::Tcp, typeByte, payload}; }

// [code][0][L][subject L][error text to the end]
Event decodeRefusal(RequestCode code, ByteView payload) {
  // Byte 2 is the subject length, so three bytes are the minimum. Example: subject length 5 needs
  // at least 8 bytes; the subject is bytes 3..7 and anything after it is the error text, possibly
  // empty.
  if (payload.size() < 3)
    return unknown(wire::type::response, payload);
  const std::size_t subjectLength = payload[2];
  if (payload.size() < 3 + subjectLength)
    return unknown(wire::type::response, payload);
  return RequestRefused{code, textOf(payload.subspan(3, subjectLength)), textOf(payload.subspan(3 + subjectLength))};
}

// [0][1][peer u16][banner] or [0][0][reason]
Event decodeConnect(ByteView payload) {
  // decodeResponse guarantees at least two bytes, so reading byte 1 is in range; the done form
  // also needs the peer bytes at offsets 2 and 3. The session key stays empty in this layout.
  if (payload[1] == statusDone && payload.size() >= 4) {
    return Connected{PeerId{wire::readU16(payload.data() + 2)}, textOf(payload.subspan(4)), {}};
  }
  if (payload[1] == statusRefused)
    return ConnectRefused{textOf(payload.subspan(2))};
  return unknown(wire::type::response, payload);
}

// Revision 4: [0][1][peer u16][key 16][banner], [0][2][peer u16][key 16][banner] or [0][0][reason];
// in the acknowledged form [taken u64] sits between the key and the banner.
Event decodeSessionAnswer(ByteView payload, std::size_t fixedPart) {
  const std::uint8_t status = payload[1];
  // Both accepted statuses need the full fixed part, which decodeResponse passes as 4 plus the key
  // size, plus the stream position size in the acknowledged form; with a 16-byte key the plain
  // form needs 20 bytes.
  if ((status == statusDone || status == static_cast<std::uint8_t>(wire::Status::Resumed)) &&
      payload.size() >= fixedPart) {
    const PeerId peer{wire::readU16(payload.data() + 2)};
    // A resumed session reports only the peer; the key and anything after it are not read.
    if (status != statusDone)
      return Resumed{peer, {}, false};
    // The key always starts at offset 4; in the acknowledged form the position between key and
    // banner is skipped, not decoded, because the banner starts at fixedPart.
    return Connected{peer, textOf(payload.subspan(fixedPart)), payload.subspan(4, sessionKeySize)};
  }
  if (status == statusRefused)
    return ConnectRefused{textOf(payload.subspan(2))};
  return unknown(wire::type::response, payload);
}

// [2][3][L][name L][channel u16][members...], the members including the client itself
Event decodeChannelState(ByteView payload) {
  if (payload.size() < 3)
    return unknown(wire::type::response, payload);
  const std::size_t nameLength = payload[2];
  // Five bytes cover code, status, length and the two channel bytes. Example: name length 4 puts
  // the name at 3..6, the channel at 7..8 and members from 9.
  if (payload.size() < 5 + nameLength)
    return unknown(wire::type::response, payload);
  const ByteView members = payload.subspan(5 + nameLength);
  // The member list is checked whole before MemberList is built, so a truncated entry rejects the
  // message instead of yielding a partial list.
  if (!MemberList::wellFormed(members))
    return unknown(wire::type::response, payload);
  return ChannelState{ChannelId{wire::readU16(payload.data() + 3 + nameLength)}, textOf(payload.subspan(3, nameLength)),
                      MemberList(members)};
}

// [1][1][L][name L]
Event decodeNameSet(ByteView payload) {
  // The length must match exactly, so trailing bytes after the name make the message unknown.
  if (payload.size() < 3 || payload.size() != 3u + payload[2])
    return unknown(wire::type::response, payload);
  return NameSet{textOf(payload.subspan(3))};
}

// [2][1][created][L][name L][channel u16][members...]
Event decodeChannelJoined(ByteView payload) {
  if (payload.size() < 4)
    return unknown(wire::type::response, payload);
  const std::size_t nameLength = payload[3];
  // The created byte must be 0 or 1; any other value is rejected.
  if (payload.size() < 6 + nameLength || payload[2] > 1)
    return unknown(wire::type::response, payload);
  const ByteView members = payload.subspan(6 + nameLength);
  const bool created = payload[2] == wire::channelCreated;
  // A newly created channel must arrive with no members, while joining an existing one may carry
  // any well-formed list.
  if ((created && !members.empty()) || !MemberList::wellFormed(members)) {
    return unknown(wire::type::response, payload);
  }
  return ChannelJoined{ChannelId{wire::readU16(payload.data() + 4 + nameLength)},
                       textOf(payload.subspan(4, nameLength)), created, MemberList(members)};
}

// [3][1][channel u16]
Event decodeChannelLeft(ByteView payload) {
  // The size must be exactly 4, so extra trailing bytes are rejected.
  if (payload.size() != 4)
    return unknown(wire::type::response, payload);
  return ChannelLeft{ChannelId{wire::readU16(payload.data() + 2)}, {}};
}

// [4][1][entries...]
Event decodeChannelList(ByteView payload) {
  // decodeResponse guarantees the two-byte prefix, so this subspan is in range.
  const ByteView entries = payload.subspan(2);
  if (!ChannelSummaryList::wellFormed(entries))
    return unknown(wire::type::response, payload);
  return ChannelList{ChannelSummaryList(entries)};
}

Event decodeResponse(ByteView payload, Revision revision, bool acknowledged) {
  if (payload.size() < 2)
    return unknown(wire::type::response, payload);
  const auto code = static_cast<RequestCode>(payload[0]);
  // Connect answers are routed before the generic status checks because revision 4 adds a Resumed
  // status that the Done check below would reject.
  if (code == RequestCode::Connect)
    return revision == Revision::Four
               ? decodeSessionAnswer(payload, answerFixedPart + (acknowledged ? wire::streamPositionSize : 0))
               : decodeConnect(payload);
  // The State status is only decoded for JoinChannel in revision 4 and must be caught before the
  // Done check.
  if (revision == Revision::Four && code == RequestCode::JoinChannel &&
      payload[1] == static_cast<std::uint8_t>(wire::Status::State)) {
    return decodeChannelState(payload);
  }
  const std::uint8_t status = payload[1];
  // Only SetName and JoinChannel have a decoded refusal; a refusal for any other request falls
  // through to unknown.
  if (status == statusRefused && (code == RequestCode::SetName || code == RequestCode::JoinChannel)) {
    return decodeRefusal(code, payload);
  }
  if (status != statusDone)
    return unknown(wire::type::response, payload);
  switch (code) {
  case RequestCode::SetName:
    return decodeNameSet(payload);
  case RequestCode::JoinChannel:
    return decodeChannelJoined(payload);
  case RequestCode::LeaveChannel:
    return decodeChannelLeft(payload);
  case RequestCode::ChannelList:
    return decodeChannelList(payload);
  default:
    return unknown(wire::type::response, payload);
  }
}

// [channel u16][peer u16] is MemberLeft; with [master u8][name...] it is MemberUpdate.
Event decodeMemberNotice(ByteView payload) {
  if (payload.size() < 4)
    return unknown(wire::type::notification, payload);
  const ChannelId channel{wire::readU16(payload.data())};
  const PeerId peer{wire::readU16(payload.data() + 2)};
  if (payload.size() == 4)
    return MemberLeft{channel, peer, {}};
  // Any byte beyond the two ids makes this an update: byte 4 is the master flag and the rest is
  // the name, possibly empty.
  return MemberUpdate{channel, peer, payload[4] != 0, textOf(payload.subspan(5)), true};
}

// [tag][channel u16][sender u16][data...], the same for TCP payloads and UDP after the type byte.
template <class Relayed>
Relayed decodeRelayed(Transport transport, std::uint8_t typeByte, ByteView body) {
  // Callers must ensure the body holds at least relayedFixedPart bytes, since the first five bytes
  // are read unchecked. Only the low four bits of the type byte are kept in the event.
  return Relayed{transport,
                 static_cast<std::uint8_t>(typeByte & 0x0F),
                 Tag{body[0]},
                 ChannelId{wire::readU16(body.data() + 1)},
                 PeerId{wire::readU16(body.data() + 3)},
                 body.subspan(wire::relayedFixedPart)};
}

}  // namespace

Event decodeMessage(std::uint8_t typeByte, ByteView payload, Revision revision, bool acknowledged) {
  if (typeByte == wire::type::response)
    return decodeResponse(payload, revision, acknowledged);
  if (typeByte == wire::type::notification)
    return decodeMemberNotice(payload);
  // The acknowledged form's heartbeat carries what the server has taken: B0 08 [taken u64].
  if (typeByte == wire::type::heartbeat &&
      (payload.empty() || (acknowledged && payload.size() == wire::streamPositionSize)))
    return Heartbeat{};
  // Relayed messages are recognised by the category of the type byte rather than an exact value,
  // and they need the fixed prefix; shorter ones become unknown.
  if (payload.size() >= wire::relayedFixedPart) {
    if (wire::categoryOf(typeByte) == wire::Category::ChannelMessage) {
      return decodeRelayed<ChannelMessage>(Transport::Tcp, typeByte, payload);
    }
    if (wire::categoryOf(typeByte) == wire::Category::PeerMessage) {
      return decodeRelayed<PeerMessage>(Transport::Tcp, typeByte, payload);
    }
  }
  return unknown(typeByte, payload);
}

// Returns nothing for any other type or an empty payload, so the caller can tell a close from an
// ordinary message. Byte 0 is cast to ServerReason without a range check and the rest is the
// reason text.
std::optional<Closing> decodeClosing(std::uint8_t typeByte, ByteView payload) {
  if (typeByte != wire::type::closing || payload.empty())
    return std::nullopt;
  return Closing{static_cast<ServerReason>(payload[0]), textOf(payload.subspan(1))};
}

Event decodeDatagram(ByteView datagram) {
  // An empty datagram has no type byte, so 0 is reported in its place.
  if (datagram.empty())
    return UnknownMessage{Transport::Udp, 0, datagram};
  const std::uint8_t typeByte = datagram[0];
  const ByteView body = datagram.subspan(1);
  // The peer id takes two bytes and any remaining bytes are passed on untouched.
  if (typeByte == wire::type::udpRegistrationReply && body.size() >= 2) {
    return UdpRegistered{PeerId{wire::readU16(body.data())}, body.subspan(2)};
  }
  if (body.size() >= wire::relayedFixedPart) {
    if (wire::categoryOf(typeByte) == wire::Category::ChannelMessage) {
      return decodeRelayed<ChannelMessage>(Transport::Udp, typeByte, body);
    }
    if (wire::categoryOf(typeByte) == wire::Category::PeerMessage) {
      return decodeRelayed<PeerMessage>(Transport::Udp, typeByte, body);
    }
  }
  // Unlike the TCP path, the unknown event carries the whole datagram, type byte included.
  return UnknownMessage{Transport::Udp, typeByte, datagram};
}

}  // namespace ostavin::client
