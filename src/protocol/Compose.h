#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <ostavin/Wire.h>

#include "Limits.h"
#include "protocol/OutgoingMessage.h"

// One composer per message shape the server sends. Each composes its message in the shared
// OutgoingMessage and returns the framed bytes, valid until the next message is composed. Shapes
// with a list (the members of a channel, the channels) are started, given their entries one by
// one, and finished.
namespace ostavin::compose {

using Frame = std::span<const std::uint8_t>;

// [0][1][peer][banner] and [0][0]"Server is full".
Frame connectAccepted(OutgoingMessage& out, PeerId id, std::string_view banner);
Frame connectRefused(OutgoingMessage& out, std::string_view text = "Server is full");
// Revision 4: [0][1 new, 2 taken back][peer][key][banner]; in the acknowledged form
// [0][status][peer][key][taken u64][banner].
Frame connectSession(OutgoingMessage& out, wire::Status status, PeerId id, const wire::SessionKey& key,
                     std::optional<std::uint64_t> taken, std::string_view banner);
// The acknowledged stream: [D0][messages u32][bytes u64], what a session taken back no longer had.
Frame missed(OutgoingMessage& out, std::uint32_t messages, std::uint64_t bytes);
// Revision 4: [C0][reason][text], before every close.
Frame closing(OutgoingMessage& out, wire::CloseReason reason);
// Revision 4, after a session was taken back: [2][3][name length][name][channel], then
// [peer][is master][name length][name] for every member in join order, the peer itself included.
void startChannelState(OutgoingMessage& out, std::string_view name, ChannelId channel);

// [code][0][subject length][subject][text][textEnd]: the one refusal layout of SetName and JoinChannel.
Frame refusal(OutgoingMessage& out, wire::RequestCode code, std::string_view subject, std::string_view text,
              std::string_view textEnd = {});

// [1][1][name length][name].
Frame nameDone(OutgoingMessage& out, std::string_view name);

// [2][1][1][name length][name][channel].
Frame joinCreated(OutgoingMessage& out, std::string_view name, ChannelId channel);
// [2][1][0][name length][name][channel], then [peer][is master][name length][name] for each member
// that was there before the newcomer, in join order.
void startJoinedExisting(OutgoingMessage& out, std::string_view name, ChannelId channel);
void appendMember(OutgoingMessage& out, PeerId peer, bool master, std::string_view name);

// [3][1][channel]: to a peer that left, and to every member of a channel torn down.
Frame leaveDone(OutgoingMessage& out, ChannelId channel);

// [4][1] then [member count][name length][name] for each visible channel, in creation order.
void startChannelList(OutgoingMessage& out);
void appendChannelEntry(OutgoingMessage& out, std::size_t members, std::string_view name);

// Notifications: [channel][peer][is master][name] (5 bytes or more) and [channel][peer] (4 bytes).
Frame memberUpdate(OutgoingMessage& out, ChannelId channel, PeerId peer, bool master, std::string_view name);
Frame memberLeft(OutgoingMessage& out, ChannelId channel, PeerId peer);

// B0 00, kept apart from the shared buffer: a departure in the same heartbeat check uses it.
inline constexpr std::array<std::uint8_t, 2> heartbeat{wire::type::heartbeat, 0x00};
// B0 08 [taken u64], to a session in the acknowledged form; composed in the caller's storage, for
// the same reason.
using AcknowledgingHeartbeat = std::array<std::uint8_t, 2 + wire::streamPositionSize>;
AcknowledgingHeartbeat acknowledgingHeartbeat(std::uint64_t taken);

// A stream position (u64, little-endian) at `at`.
void writeStreamPosition(std::uint8_t* at, std::uint64_t position);

}  // namespace ostavin::compose
