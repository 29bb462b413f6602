#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include <ostavin/Wire.h>

#include "Limits.h"

// The decode step: every message a peer sends is checked against the size its kind needs, from one
// table, before anything of it is read, and turned into a value with named fields. A message too
// short for its kind gets exactly what the table says: a refusal, a diagnostic in the log, or
// silence. Handlers receive the decoded values and never look at offsets.
namespace ostavin::decode {

enum class Short : std::uint8_t {
  Refuse,    // the sender gets the refusal with this text and an empty subject
  Diagnose,  // the log gets the three-line diagnostic, this text first
  Ignore,    // nothing at all
};

struct SizeRule {
  std::uint32_t minimum;  // payload bytes over TCP, datagram bytes over UDP
  Short reaction;
  std::string_view text;  // the refusal's text, or the diagnostic's first line
};

// --- TCP: the table, by category and request code. ---

// Any request: at least its code byte.
inline constexpr SizeRule anyRequest{1, Short::Diagnose, "Error: Message too short for a request. ID: "};
// [1][name]
inline constexpr SizeRule setNameRule{2, Short::Refuse, "Can't set a blank name"};
// [2][flags][name]
inline constexpr SizeRule joinChannelRule{3, Short::Refuse, "Can't join a channel with a blank name"};
// [3][channel]
inline constexpr SizeRule leaveChannelRule{3, Short::Ignore, {}};
// [4]
inline constexpr SizeRule channelListRule{1, Short::Ignore, {}};
// [tag][channel][data]
inline constexpr SizeRule channelMessageRule{wire::channelMessageMinimum, Short::Diagnose,
                                             "Error: Message too short for a channel message(TCP). ID: "};
// [tag][channel][target][data]
inline constexpr SizeRule peerMessageRule{wire::peerMessageMinimum, Short::Diagnose,
                                          "Error: Message too short for a peer message(TCP). ID: "};

struct SetName {
  std::string_view name;  // 1 byte or more
};
struct JoinChannel {
  std::uint8_t flags;     // count only when the channel is created
  std::string_view name;  // 1 byte or more
};
struct LeaveChannel {
  ChannelId channel;
};
struct ChannelList {};
struct ChannelMessage {
  std::uint8_t type;  // as the sender gave it, low bits included
  std::uint8_t tag;
  ChannelId channel;
  std::span<const std::uint8_t> data;  // in the sender's receive buffer, valid during the handling
};
struct PeerMessage {
  std::uint8_t type;
  std::uint8_t tag;
  ChannelId channel;
  PeerId target;
  std::span<const std::uint8_t> data;
};
// A keep-alive's payload is the client's to choose; an acknowledged session's carries what it
// received of the server's stream.
struct KeepAlive {
  std::span<const std::uint8_t> payload;
};
// Revision 4: the client leaves on purpose (under revision 3 the code is unknown, and ignored).
struct Goodbye {};
// A message too short for its kind, with what the table says it gets.
struct TooShort {
  const SizeRule* rule;
  wire::RequestCode code;       // the request's code, for a refusal
  const std::uint8_t* payload;  // where it lay in the receive buffer, for the diagnostic
};
// A category or request code without a handler: dropped without a word.
struct Unhandled {};

using Message = std::variant<Unhandled, KeepAlive, ChannelMessage, PeerMessage, SetName, JoinChannel, LeaveChannel,
                             ChannelList, TooShort, Goodbye>;

// A position in a session's acknowledged stream (u64, little-endian), as a Connect request, a
// keep-alive or a heartbeat carries it.
constexpr std::uint64_t streamPosition(const std::uint8_t* at) {
  return std::uint64_t{wire::readU32(at)} | (std::uint64_t{wire::readU32(at + 4)} << 32);
}

// One complete message, as the cutting hands it over.
Message message(std::uint8_t type, const std::uint8_t* payload, std::uint32_t size);

// A channel message long enough for its fields, the one kind the relay path decodes before the
// rest: `message` gives the same value for it. Inline, as it runs once per relayed message.
inline bool isWholeChannelMessage(std::uint8_t type, std::uint32_t size) {
  return wire::categoryOf(type) == wire::Category::ChannelMessage && size >= channelMessageRule.minimum;
}
inline ChannelMessage channelMessage(std::uint8_t type, const std::uint8_t* payload, std::uint32_t size) {
  return {type, payload[0], wire::readChannelId(payload + 1), {payload + 3, size - 3}};
}

// Whether a request has a handler, and so a cost: the requests the server answers or logs.
constexpr bool isRequestWithHandler(std::uint8_t code) { return code >= 1 && code <= 4; }

// --- UDP: one datagram is one message. Too short means ignored, always. ---

// [type][peer][token...]
inline constexpr SizeRule registrationRule{wire::registrationMinimum, Short::Ignore, {}};
// [type][sender][tag][channel][data]
inline constexpr SizeRule channelDatagramRule{wire::channelDatagramMinimum, Short::Ignore, {}};
// [type][sender][tag][channel][target][data]
inline constexpr SizeRule peerDatagramRule{wire::peerDatagramMinimum, Short::Ignore, {}};

struct UdpRegistration {
  PeerId peer;
};
struct ChannelDatagram {
  PeerId sender;
  ChannelId channel;
};
struct PeerDatagram {
  PeerId sender;
  ChannelId channel;
  PeerId target;
};

using Datagram = std::variant<Unhandled, UdpRegistration, ChannelDatagram, PeerDatagram>;

Datagram datagram(std::span<const std::uint8_t> bytes);

}  // namespace ostavin::decode
