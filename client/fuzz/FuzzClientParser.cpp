// libFuzzer target: any byte stream a server could send, cut into receives of varying size,
// through the client's receive buffer, framing and decoding (each message as revision 3 and as
// revision 4 read it, with revision 4's Closing), and the same bytes as a datagram.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <variant>

#include "ostavin/Client.h"
#include "ostavin/Decoder.h"
#include "ostavin/IncomingStream.h"

using namespace ostavin::client;

namespace {

// Reads every byte an event lets the caller see, so that a view past its buffer is caught.
std::size_t touch(ByteView bytes) {
  std::size_t sum = 0;
  for (const std::uint8_t byte : bytes)
    sum += byte;
  return sum;
}

std::size_t touch(std::string_view text) {
  return touch(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::size_t touch(const Event& event) {
  return std::visit(
      [](const auto& e) -> std::size_t {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Connected>)
          return touch(e.banner) + touch(e.sessionKey);
        if constexpr (std::is_same_v<E, ConnectRefused>)
          return touch(e.reason);
        if constexpr (std::is_same_v<E, NameSet>)
          return touch(e.name);
        if constexpr (std::is_same_v<E, RequestRefused>)
          return touch(e.subject) + touch(e.error);
        if constexpr (std::is_same_v<E, MemberUpdate>)
          return touch(e.name);
        if constexpr (std::is_same_v<E, ChannelMessage> || std::is_same_v<E, PeerMessage>)
          return touch(e.data);
        if constexpr (std::is_same_v<E, UnknownMessage>)
          return touch(e.payload);
        if constexpr (std::is_same_v<E, UdpRegistered>)
          return touch(e.token);
        if constexpr (std::is_same_v<E, ChannelJoined>) {
          std::size_t sum = touch(e.channelName);
          for (const Member& member : e.members)
            sum += touch(member.name) + number(member.peerId);
          return sum;
        }
        if constexpr (std::is_same_v<E, ChannelState>) {
          std::size_t sum = touch(e.channelName);
          for (const Member& member : e.members)
            sum += touch(member.name) + number(member.peerId);
          return sum;
        }
        if constexpr (std::is_same_v<E, Resumed>)
          return touch(e.name) + number(e.peerId);
        if constexpr (std::is_same_v<E, ChannelList>) {
          std::size_t sum = 0;
          for (const ChannelSummary& channel : e.channels)
            sum += touch(channel.name) + channel.memberCount;
          return sum;
        }
        return 0;
      },
      event);
}

// One connection's worth of receives, as the client makes them: receive, cut, compact.
void readStream(IncomingStream& stream, ByteView input, std::size_t receiveSize) {
  stream.clear();
  while (!input.empty()) {
    // Received the way the client receives from its socket: into room(), then commit().
    const std::span<std::uint8_t> room = stream.room();
    const std::size_t taken = std::min({receiveSize, input.size(), room.size()});
    if (taken > 0)
      std::memcpy(room.data(), input.data(), taken);
    stream.commit(taken);
    input = input.subspan(taken);
    Frame frame;
    for (;;) {
      const CutResult result = stream.next(frame);
      if (result == CutResult::TooLarge)
        return;  // the client disconnects here
      if (result == CutResult::Incomplete)
        break;
      touch(decodeMessage(frame.type, frame.payload, Revision::Three));
      touch(decodeMessage(frame.type, frame.payload, Revision::Four));
      touch(decodeMessage(frame.type, frame.payload, Revision::Four, true));  // the acknowledged form
      if (const std::optional<Closing> closing = decodeClosing(frame.type, frame.payload))
        touch(closing->text);
    }
    stream.compact();
    // A full buffer always holds a complete or a too-large message; anything else would stall.
    if (taken == 0)
      __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  // A small buffer reaches the full-buffer paths with short inputs; the client's own size too.
  static IncomingStream small(512);
  static IncomingStream full(Client::receiveCapacity);
  const std::size_t receiveSize = data[0] == 0 ? size : data[0];  // byte 0 chooses how the stream is split
  const ByteView stream(data + 1, size - 1);
  readStream(small, stream, receiveSize);
  readStream(full, stream, receiveSize);
  touch(decodeDatagram(stream));
  return 0;
}
