#include "protocol/Compose.h"

namespace ostavin::compose {

namespace {

using wire::RequestCode;
using wire::Status;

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

}  // namespace

Frame connectAccepted(OutgoingMessage& out, PeerId id, std::string_view banner) {
  startResponse(out, RequestCode::Connect, Status::Done);
  out.appendUint16(id);
  out.appendBytes(banner);
  return out.frame();
}

Frame connectRefused(OutgoingMessage& out) {
  startResponse(out, RequestCode::Connect, Status::Refused);
  out.appendBytes("Server is full");
  return out.frame();
}

Frame refusal(OutgoingMessage& out, RequestCode code, std::string_view subject, std::string_view text,
              std::string_view textEnd) {
  startResponse(out, code, Status::Refused);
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
  out.appendByte(wire::channelCreated);
  appendName(out, name);
  out.appendUint16(channel);
  return out.frame();
}

Frame joinedExisting(OutgoingMessage& out, const Registry& registry, ChannelId channelId) {
  const Channel& channel = registry.channel(channelId);
  startResponse(out, RequestCode::JoinChannel, Status::Done);
  out.appendByte(wire::channelJoined);
  appendName(out, channel.name);
  out.appendUint16(channelId);
  for (PeerId member : channel.members) {
    out.appendUint16(member);
    out.appendByte(channel.master == member ? 1 : 0);
    const Peer* peer = registry.peers().find(member);
    appendName(out, peer ? std::string_view(peer->name) : std::string_view());
  }
  return out.frame();
}

Frame leaveDone(OutgoingMessage& out, ChannelId channel) {
  startResponse(out, RequestCode::LeaveChannel, Status::Done);
  out.appendUint16(channel);
  return out.frame();
}

Frame channelList(OutgoingMessage& out, const Registry& registry) {
  startResponse(out, RequestCode::ChannelList, Status::Done);
  for (const auto& entry : registry.channels().entries()) {
    const Channel& channel = *entry.record;
    if (channel.hidden)
      continue;
    out.appendUint16(static_cast<std::uint16_t>(channel.members.size()));
    appendName(out, channel.name);
  }
  return out.frame();
}

Frame memberUpdate(OutgoingMessage& out, ChannelId channel, PeerId peer, bool master, std::string_view name) {
  out.start(wire::type::notification);
  out.appendUint16(channel);
  out.appendUint16(peer);
  out.appendByte(master ? 1 : 0);
  out.appendBytes(name);
  return out.frame();
}

Frame memberLeft(OutgoingMessage& out, ChannelId channel, PeerId peer) {
  out.start(wire::type::notification);
  out.appendUint16(channel);
  out.appendUint16(peer);
  return out.frame();
}

}  // namespace ostavin::compose
