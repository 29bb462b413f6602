/*
 * Builds each server-to-client message in the shared OutgoingMessage: a function starts a message
 * of a wire type, appends its fields and returns out.frame(). The start and append functions leave
 * the message open, so the caller can add repeated parts such as channel entries or members and
 * then frame it. Every response begins with the request code byte and then a status byte. Names
 * inside a message carry a one-byte length, while a trailing text runs to the end of the message,
 * and stream positions take eight bytes with the low half first.
 */
#include "protocol/Compose.h"

namespace ostavin::compose {

namespace {

using wire::RequestCode;
using wire::Status;

// A response opens with its wire type, then the request code it answers, then the status, so the
// client can match it to its request.
void startResponse(OutgoingMessage& out, RequestCode code, Status status) {
  out.start(wire::type::response);
  out.appendByte(static_cast<std::uint8_t>(code));
  out.appendByte(static_cast<std::uint8_t>(status));
}

// A name behind its one-byte length; names are never longer than the byte can say.
void appendName(OutgoingMessage& out, std::string_view name) {
  out.appendByte(static_cast<std::uint8_t>(name.size()));
  out.appendBytes(name);
}

void appendPosition(OutgoingMessage& out, std::uint64_t position) {
  // writeStreamPosition writes eight bytes, which is the size this buffer must hold.
  std::uint8_t bytes[wire::streamPositionSize];
  writeStreamPosition(bytes, position);
  out.appendBytes({reinterpret_cast<const char*>(bytes), sizeof bytes});
}

}  // namespace

Frame connectAccepted(OutgoingMessage& out, PeerId id, std::string_view banner) {
  startResponse(out, RequestCode::Connect, Status::Done);
  // The banner has no length prefix, so it takes everything after the two-byte ID.
  out.appendUint16(number(id));
  out.appendBytes(banner);
  return out.frame();
}

Frame connectRefused(OutgoingMessage& out, std::string_view text) {
  startResponse(out, RequestCode::Connect, Status::Refused);
  out.appendBytes(text);
  return out.frame();
}

Frame connectSession(OutgoingMessage& out, Status status, PeerId id, const wire::SessionKey& key,
                     std::optional<std::uint64_t> taken, std::string_view banner) {
  startResponse(out, RequestCode::Connect, status);
  out.appendUint16(number(id));
  out.appendBytes({reinterpret_cast<const char*>(key.data()), key.size()});
  // The eight-byte taken position is present only when given, so the banner starts either right
  // after the 16-byte key or eight bytes later.
  if (taken)
    appendPosition(out, *taken);
  out.appendBytes(banner);
  return out.frame();
}

Frame missed(OutgoingMessage& out, std::uint32_t messages, std::uint64_t bytes) {
  out.start(wire::type::missed);
  // The 32-bit count goes out as two 16-bit halves, low first: 70000 messages give 4464 then 1.
  out.appendUint16(static_cast<std::uint16_t>(messages));
  out.appendUint16(static_cast<std::uint16_t>(messages >> 16));
  appendPosition(out, bytes);
  return out.frame();
}

void writeStreamPosition(std::uint8_t* at, std::uint64_t position) {
  // The low 32 bits come first: position 2^32 + 5 is written as 5 and then 1.
  wire::writeU32(at, static_cast<std::uint32_t>(position));
  wire::writeU32(at + 4, static_cast<std::uint32_t>(position >> 32));
}

AcknowledgingHeartbeat acknowledgingHeartbeat(std::uint64_t taken) {
  // The heartbeat is a fixed array: the type byte, then streamPositionSize, then the taken
  // position from byte 2 on.
  AcknowledgingHeartbeat bytes{wire::type::heartbeat, wire::streamPositionSize};
  writeStreamPosition(bytes.data() + 2, taken);
  return bytes;
}

Frame closing(OutgoingMessage& out, wire::CloseReason reason) {
  out.start(wire::type::closing);
  // The reason byte comes first, then a readable text running to the end; a reason outside the
  // listed cases gets the byte alone.
  out.appendByte(static_cast<std::uint8_t>(reason));
  switch (reason) {
  case wire::CloseReason::TimedOut:
    out.appendBytes("Timed out");
    break;
  case wire::CloseReason::ServerFull:
    out.appendBytes("Server is full");
    break;
  case wire::CloseReason::SlowReceiver:
    out.appendBytes("Slow receiver");
    break;
  case wire::CloseReason::MessageTooLarge:
    out.appendBytes("Message too large");
    break;
  case wire::CloseReason::ProtocolError:
    out.appendBytes("Protocol error");
    break;
  case wire::CloseReason::TakenOver:
    out.appendBytes("Taken over");
    break;
  case wire::CloseReason::ShuttingDown:
    out.appendBytes("Shutting down");
    break;
  case wire::CloseReason::Goodbye:
    out.appendBytes("Goodbye");
    break;
  case wire::CloseReason::NoSuchSession:
    out.appendBytes("No such session");
    break;
  }
  return out.frame();
}

void startChannelState(OutgoingMessage& out, std::string_view name, ChannelId channel) {
  startResponse(out, RequestCode::JoinChannel, Status::State);
  appendName(out, name);
  out.appendUint16(number(channel));
}

Frame refusal(OutgoingMessage& out, RequestCode code, std::string_view subject, std::string_view text,
              std::string_view textEnd) {
  startResponse(out, code, Status::Refused);
  // The subject carries a length byte, so the two unprefixed texts that follow read as one text to
  // the end.
  appendName(out, subject);
  out.appendBytes(text);
  out.appendBytes(textEnd);
  return out.frame();
}

Frame nameDone(OutgoingMessage& out, std::string_view name) {
  startResponse(out, RequestCode::SetName, Status::Done);
  appendName(out, name);
  return out.frame();
}

Frame joinCreated(OutgoingMessage& out, std::string_view name, ChannelId channel) {
  startResponse(out, RequestCode::JoinChannel, Status::Done);
  // The created flag byte is the only difference from startJoinedExisting, which writes
  // channelJoined in its place and leaves the message open for the member list.
  out.appendByte(wire::channelCreated);
  appendName(out, name);
  out.appendUint16(number(channel));
  return out.frame();
}

void startJoinedExisting(OutgoingMessage& out, std::string_view name, ChannelId channel) {
  startResponse(out, RequestCode::JoinChannel, Status::Done);
  out.appendByte(wire::channelJoined);
  appendName(out, name);
  out.appendUint16(number(channel));
}

void appendMember(OutgoingMessage& out, PeerId peer, bool master, std::string_view name) {
  out.appendUint16(number(peer));
  // Each member takes a two-byte ID, a master byte of 0 or 1 and a length-prefixed name, so
  // several can follow one another in one message.
  out.appendByte(master ? 1 : 0);
  appendName(out, name);
}

Frame leaveDone(OutgoingMessage& out, ChannelId channel) {
  startResponse(out, RequestCode::LeaveChannel, Status::Done);
  out.appendUint16(number(channel));
  return out.frame();
}

void startChannelList(OutgoingMessage& out) { startResponse(out, RequestCode::ChannelList, Status::Done); }

void appendChannelEntry(OutgoingMessage& out, std::size_t members, std::string_view name) {
  out.appendUint16(static_cast<std::uint16_t>(members));
  appendName(out, name);
}

Frame memberUpdate(OutgoingMessage& out, ChannelId channel, PeerId peer, bool master, std::string_view name) {
  out.start(wire::type::notification);
  out.appendUint16(number(channel));
  out.appendUint16(number(peer));
  out.appendByte(master ? 1 : 0);
  // Unlike appendMember, the name here has no length byte and runs to the end of the notification.
  out.appendBytes(name);
  return out.frame();
}

Frame memberLeft(OutgoingMessage& out, ChannelId channel, PeerId peer) {
  // This notification carries the same channel and peer IDs as memberUpdate but ends right after
  // them, with no master byte and no name.
  out.start(wire::type::notification);
  out.appendUint16(number(channel));
  out.appendUint16(number(peer));
  return out.frame();
}

}  // namespace ostavin::compose
