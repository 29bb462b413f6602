#pragma once

#include <optional>
#include <string>

#include "Bytes.h"

namespace ostavin::test {

// The 14 bytes every connection starts with.
Bytes handshakeBytes();

// A raw TCP client on loopback with bounded waits: every receive gives up after its timeout.
class TestClient {
public:
  // `receiveBuffer`: the socket's receive buffer in bytes (0: the kernel's own), for a client that
  // lets little wait for it.
  explicit TestClient(std::uint16_t port, int receiveBuffer = 0);
  ~TestClient();
  TestClient(TestClient&& other) noexcept;
  TestClient& operator=(TestClient&& other) noexcept;
  TestClient(const TestClient&) = delete;

  // Connects, sends the handshake and reads the accepted Connect response; fails the test otherwise.
  static TestClient admitted(std::uint16_t port);
  // admitted, then SetName with `name`, consuming the response.
  static TestClient named(std::uint16_t port, std::string_view name);

  void send(const Bytes& data);  // as one write
  void sendMessage(std::uint8_t type, const Bytes& payload) { send(framed(type, payload)); }

  // The next framed message, or nothing when none completes in time or the connection closes.
  std::optional<Message> receive(int timeoutMs = 2000);
  // Like receive, but skips heartbeats.
  std::optional<Message> receiveSkippingHeartbeats(int timeoutMs = 2000);
  // Raw bytes: exactly `count`, or what arrived before the timeout.
  Bytes receiveBytes(std::size_t count, int timeoutMs = 2000);
  // True when no byte at all arrives within the wait.
  bool receivesNothing(int waitMs = 150);
  // True when the server closes the connection within the timeout. Bytes that came before the
  // close stay readable through receive/receiveBytes.
  bool closedByServer(int timeoutMs = 2000);
  std::size_t unreadBytes() const { return pending.size(); }

  // Requests whose response the caller expects next.
  std::optional<Message> request(const Bytes& payload, int timeoutMs = 2000);
  void keepAlive() { sendMessage(0x90, {}); }
  void closeNow();

  std::uint16_t id = 0;  // PeerId from the Connect response
  int fd = -1;

private:
  bool fill(std::size_t wanted, int timeoutMs);
  Bytes pending;  // bytes received but not yet returned
};

// A UDP socket bound to `address` on `port` (0: an ephemeral one).
class UdpClient {
public:
  explicit UdpClient(const char* address = "127.0.0.1", std::uint16_t port = 0);
  ~UdpClient();
  UdpClient(const UdpClient&) = delete;
  std::uint16_t port() const { return port_; }
  void sendTo(std::uint16_t serverPort, const Bytes& datagram);
  std::optional<Bytes> receive(int timeoutMs = 1000);
  bool receivesNothing(int waitMs = 150) { return !receive(waitMs); }

private:
  int fd = -1;
  std::uint16_t port_ = 0;
};

}  // namespace ostavin::test
