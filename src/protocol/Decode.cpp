/*
 * Turns one TCP message or one UDP datagram into a typed value, checking its byte count against
 * the matching size rule before any field is read. Message dispatches on the type byte's category,
 * requests then dispatch again on their code byte, and datagram does the same for UDP with its own
 * rules.
 */
#include "protocol/Decode.h"

namespace ostavin::decode {

using wire::Category;
using wire::RequestCode;

namespace {

std::string_view textAt(const std::uint8_t* at, std::size_t length) {
  return {reinterpret_cast<const char*>(at), length};
}

// Two passes: the first picks the size rule for the code, so a too-short request gets that rule's
// reaction, and the second reads fields only once the size is known to suffice.
Message request(const std::uint8_t* payload, std::uint32_t size) {
  if (size < anyRequest.minimum)
    return TooShort{&anyRequest, RequestCode::Connect, payload};
  const auto code = static_cast<RequestCode>(payload[0]);
  const SizeRule* rule = nullptr;
  switch (code) {
  case RequestCode::SetName:
    rule = &setNameRule;
    break;
  case RequestCode::JoinChannel:
    rule = &joinChannelRule;
    break;
  case RequestCode::LeaveChannel:
    rule = &leaveChannelRule;
    break;
  case RequestCode::ChannelList:
    rule = &channelListRule;
    break;
  case RequestCode::Goodbye:
    // Goodbye has no fields, so it needs no size check.
    return Goodbye{};
  default:
    return Unhandled{};
  }
  if (size < rule->minimum)
    return TooShort{rule, code, payload};
  switch (code) {
  case RequestCode::SetName:
    // The name is every byte after the code: a size of 5 gives a 4-byte name.
    return SetName{textAt(payload + 1, size - 1)};
  case RequestCode::JoinChannel:
    return JoinChannel{payload[1], textAt(payload + 2, size - 2)};
  case RequestCode::LeaveChannel:
    return LeaveChannel{wire::readChannelId(payload + 1)};
  default:
    return ChannelList{};
  }
}

}  // namespace

Message message(std::uint8_t type, const std::uint8_t* payload, std::uint32_t size) {
  switch (wire::categoryOf(type)) {
  case Category::ChannelMessage:
    if (size < channelMessageRule.minimum)
      return TooShort{&channelMessageRule, RequestCode::Connect, payload};
    return channelMessage(type, payload, size);
  case Category::PeerMessage:
    if (size < peerMessageRule.minimum)
      return TooShort{&peerMessageRule, RequestCode::Connect, payload};
    return PeerMessage{
        type, payload[0], wire::readChannelId(payload + 1), wire::readPeerId(payload + 3), {payload + 5, size - 5}};
  case Category::KeepAlive:
    return KeepAlive{{payload, size}};
  case Category::Request:
    return request(payload, size);
  default:
    return Unhandled{};
  }
}

Datagram datagram(std::span<const std::uint8_t> bytes) {
  // An empty datagram has no type byte to categorise.
  if (bytes.empty())
    return Unhandled{};
  const std::uint8_t* at = bytes.data();
  switch (wire::categoryOf(at[0])) {
  case Category::UdpRegistration:
    if (bytes.size() < registrationRule.minimum)
      return Unhandled{};
    return UdpRegistration{wire::readPeerId(at + 1)};
  case Category::ChannelMessage:
    if (bytes.size() < channelDatagramRule.minimum)
      return Unhandled{};
    // Offsets count the type byte: sender at 1, tag at 3, channel at 4 and, for a peer datagram,
    // target at 6.
    return ChannelDatagram{wire::readPeerId(at + 1), wire::readChannelId(at + 4)};
  case Category::PeerMessage:
    if (bytes.size() < peerDatagramRule.minimum)
      return Unhandled{};
    return PeerDatagram{wire::readPeerId(at + 1), wire::readChannelId(at + 4), wire::readPeerId(at + 6)};
  default:
    return Unhandled{};
  }
}

}  // namespace ostavin::decode
