/*
 * Turns each client Event into one line of text. describe visits the variant with one branch per
 * alternative. Strings and byte payloads go through quoted, which wraps escaped text in double
 * quotes. ChannelMessage and PeerMessage share the relayed template. A Disconnected from describe
 * shows only its reason. describeEnd adds the server's reason and text, and Reconnecting uses
 * describeEnd for its cause.
 */
#include "support/EventText.h"

#include <cstdio>
#include <type_traits>

namespace ostavin::client::test {

namespace {

std::string quoted(std::string_view bytes) { return "\"" + escaped(bytes) + "\""; }

std::string quoted(ByteView bytes) {
  return quoted(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

const char* transportName(Transport transport) { return transport == Transport::Tcp ? "tcp" : "udp"; }

const char* requestName(RequestCode code) {
  switch (code) {
  case RequestCode::Connect:
    return "Connect";
  case RequestCode::SetName:
    return "SetName";
  case RequestCode::JoinChannel:
    return "JoinChannel";
  case RequestCode::LeaveChannel:
    return "LeaveChannel";
  case RequestCode::ChannelList:
    return "ChannelList";
  case RequestCode::Goodbye:
    return "Goodbye";
  }
  // A value outside the listed enumerators falls through the switch and prints "?".
  return "?";
}

// Works for any message with transport, lowBits, tag, channelId, senderId and data fields. The tag
// and ids go through number before to_string.
template <class Relayed>
std::string relayed(const char* kind, const Relayed& message) {
  return std::string(kind) + " " + transportName(message.transport) + " low=" + std::to_string(message.lowBits) +
         " tag=" + std::to_string(number(message.tag)) + " channel=" + std::to_string(number(message.channelId)) +
         " sender=" + std::to_string(number(message.senderId)) + " data=" + quoted(message.data);
}

}  // namespace

std::string escaped(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Backslash and double quote are escaped as well, so quotes in a line appear only at the ends
    // and a literal backslash in the data cannot pass for an escape. A double quote becomes \x22,
    // and A stays A.
    if (byte >= 0x20 && byte < 0x7F && byte != '\\' && byte != '"') {
      text += c;
    } else {
      // "\xNN" takes four characters plus the terminator, which fits in 8.
      char code[8];
      // Two uppercase hex digits, so byte 10 prints as \x0A.
      std::snprintf(code, sizeof code, "\\x%02X", byte);
      text += code;
    }
  }
  return text;
}

std::string describe(const Event& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Connected>) {
          // The key of a revision-4 session is random: shown by the tests that choose it.
          return "Connected peer=" + std::to_string(number(e.peerId)) + " banner=" + quoted(e.banner);
        } else if constexpr (std::is_same_v<E, ConnectRefused>) {
          return "ConnectRefused " + quoted(e.reason);
        } else if constexpr (std::is_same_v<E, NameSet>) {
          return "NameSet " + quoted(e.name);
        } else if constexpr (std::is_same_v<E, ChannelJoined>) {
          std::string text = "ChannelJoined channel=" + std::to_string(number(e.channelId)) + " " +
                             quoted(e.channelName) + (e.created ? " created" : " joined") + " members=[";
          const char* separator = "";
          for (const Member& member : e.members) {
            text += separator + std::to_string(number(member.peerId)) + ":" + quoted(member.name) +
                    (member.master ? "*" : "");
            separator = " ";
          }
          return text + "]";
        } else if constexpr (std::is_same_v<E, ChannelLeft>) {
          return "ChannelLeft channel=" + std::to_string(number(e.channelId));
        } else if constexpr (std::is_same_v<E, ChannelList>) {
          std::string text = "ChannelList [";
          const char* separator = "";
          for (const ChannelSummary& channel : e.channels) {
            text += separator + quoted(channel.name) + ":" + std::to_string(channel.memberCount);
            separator = " ";
          }
          return text + "]";
        } else if constexpr (std::is_same_v<E, RequestRefused>) {
          return std::string("RequestRefused ") + requestName(e.request) + " subject=" + quoted(e.subject) +
                 " error=" + quoted(e.error);
        } else if constexpr (std::is_same_v<E, MemberUpdate>) {
          return "MemberUpdate channel=" + std::to_string(number(e.channelId)) +
                 " peer=" + std::to_string(number(e.peerId)) + " master=" + std::to_string(e.master ? 1 : 0) +
                 " name=" + quoted(e.name) + (e.joined ? "" : " renamed");
        } else if constexpr (std::is_same_v<E, MemberLeft>) {
          return "MemberLeft channel=" + std::to_string(number(e.channelId)) +
                 " peer=" + std::to_string(number(e.peerId));
        } else if constexpr (std::is_same_v<E, ChannelMessage>) {
          return relayed("ChannelMessage", e);
        } else if constexpr (std::is_same_v<E, PeerMessage>) {
          return relayed("PeerMessage", e);
        } else if constexpr (std::is_same_v<E, Heartbeat>) {
          return "Heartbeat";
        } else if constexpr (std::is_same_v<E, UdpRegistered>) {
          return "UdpRegistered peer=" + std::to_string(number(e.peerId)) + " token=" + quoted(e.token);
        } else if constexpr (std::is_same_v<E, UdpUnavailable>) {
          return "UdpUnavailable";
        } else if constexpr (std::is_same_v<E, UnknownMessage>) {
          char typeText[8];
          // The type is shown as two uppercase hex digits, so 10 prints as 0A.
          std::snprintf(typeText, sizeof typeText, "%02X", e.type);
          return std::string("UnknownMessage ") + transportName(e.transport) + " type=" + typeText +
                 " payload=" + quoted(e.payload);
        } else if constexpr (std::is_same_v<E, Disconnected>) {
          // Only the client's reason is shown here, whatever the server sent.
          return std::string("Disconnected ") + toString(e.reason);
        } else if constexpr (std::is_same_v<E, Reconnecting>) {
          return "Reconnecting attempt=" + std::to_string(e.attempt) + " after: " + describeEnd(e.cause);
        } else if constexpr (std::is_same_v<E, Resumed>) {
          return "Resumed peer=" + std::to_string(number(e.peerId)) + " name=" + quoted(e.name);
        } else if constexpr (std::is_same_v<E, MasterChanged>) {
          return "MasterChanged channel=" + std::to_string(number(e.channelId)) +
                 " peer=" + std::to_string(number(e.peerId)) + " name=" + quoted(e.name);
        } else if constexpr (std::is_same_v<E, ChannelClosed>) {
          return "ChannelClosed channel=" + std::to_string(number(e.channelId)) + " " + quoted(e.channelName);
        } else if constexpr (std::is_same_v<E, SessionLost>) {
          return std::string("SessionLost ") + toString(e.reason);
        } else {
          // Only ChannelState may reach this branch. A new event alternative with no branch of its
          // own stops compilation here.
          static_assert(std::is_same_v<E, ChannelState>);
          std::string text = "ChannelState channel=" + std::to_string(number(e.channelId)) + " " +
                             quoted(e.channelName) + " members=[";
          const char* separator = "";
          for (const Member& member : e.members) {
            text += separator + std::to_string(number(member.peerId)) + ":" + quoted(member.name) +
                    (member.master ? "*" : "");
            separator = " ";
          }
          return text + "]";
        }
      },
      event);
}

std::string describeEnd(const Disconnected& end) {
  std::string text = std::string("Disconnected ") + toString(end.reason);
  // The server part is added only when the server gave a reason other than None.
  if (end.serverReason != ServerReason::None)
    text += std::string(" (server: ") + toString(end.serverReason) + " " + quoted(end.serverText) + ")";
  return text;
}

}  // namespace ostavin::client::test
