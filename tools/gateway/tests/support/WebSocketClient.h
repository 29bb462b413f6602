#pragma once
// A WebSocket client written out by hand on a plain socket, for tests of the gateway: it sends
// what a test asks for, frames no library would send included (text, oversized, unmasked), and
// reads what comes back with bounded waits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Bytes.h"

namespace ostavin::gateway::test {

using ostavin::test::Bytes;

namespace opcode {
inline constexpr std::uint8_t continuation = 0x0;
inline constexpr std::uint8_t text = 0x1;
inline constexpr std::uint8_t binary = 0x2;
inline constexpr std::uint8_t close = 0x8;
inline constexpr std::uint8_t ping = 0x9;
inline constexpr std::uint8_t pong = 0xA;
}  // namespace opcode

struct Frame {
  std::uint8_t opcode = 0;
  bool fin = true;
  Bytes payload;
};

struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
  bool operator==(const CloseFrame&) const = default;
};

class WebSocketClient {
public:
  // A TCP connection to the gateway and nothing sent yet. A receive buffer size other than 0 is
  // set before connecting: a small one makes a client that does not read fill up quickly.
  // `source`: another loopback address to connect from (127.0.0.2), as another machine would.
  explicit WebSocketClient(std::uint16_t port, int receiveBuffer = 0, const char* source = nullptr);
  ~WebSocketClient();
  WebSocketClient(WebSocketClient&& other) noexcept;
  WebSocketClient(const WebSocketClient&) = delete;

  // Connects and upgrades; fails the test unless the answer is 101.
  static WebSocketClient opened(std::uint16_t port, std::string_view origin = {});
  // Opened, then the Ostavin handshake; fails the test unless the server's Connect answer comes.
  static WebSocketClient admitted(std::uint16_t port);

  // The upgrade request, with an Origin header when one is given.
  void sendUpgrade(std::string_view origin = {}, std::string_view path = "/");
  // Reads an HTTP answer: the head and as much body as Content-Length says; empty on time-out.
  std::string readHttpAnswer(int timeoutMs = 2000, bool withBody = true);  // without: the answer to HEAD
  // sendUpgrade, then true when the answer is 101 Switching Protocols.
  bool upgrade(std::string_view origin = {});

  void sendRaw(std::string_view bytes);  // as it is; errors (a gateway that closed) are ignored
  void sendRaw(const Bytes& bytes) {
    sendRaw(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // One frame, masked as a client must mask (unless `masked` is false), final unless `fin` is false.
  void sendFrame(std::uint8_t opcode, const Bytes& payload, bool fin = true, bool masked = true);
  void sendBinary(const Bytes& payload) { sendFrame(opcode::binary, payload); }
  void sendClose(std::uint16_t code, std::string_view reason);

  // The next frame, or nothing on time-out or when the connection closed.
  std::optional<Frame> receiveFrame(int timeoutMs = 2000);
  // The server's byte stream: payloads of binary frames, across frame boundaries, until `count`
  // bytes have come. Pings are answered (unless answerPings is false) and counted.
  Bytes receiveStream(std::size_t count, int timeoutMs = 2000);
  // Binary payloads are collected into `before` until a close frame comes, which is answered.
  std::optional<CloseFrame> receiveClose(int timeoutMs = 2000, Bytes* before = nullptr);
  // True when the TCP connection ends (EOF or reset) within the wait; frames that come are dropped.
  bool connectionEnds(int timeoutMs = 2000);
  bool receivesNothing(int waitMs = 150);

  bool answerPings = true;
  int pingsSeen = 0;
  int fd = -1;

private:
  bool fill(std::size_t wanted, int timeoutMs);
  Bytes pending_;       // bytes read and not yet parsed
  Bytes stream_;        // binary payloads not yet returned by receiveStream
  bool ended_ = false;  // the connection has ended
};

}  // namespace ostavin::gateway::test
