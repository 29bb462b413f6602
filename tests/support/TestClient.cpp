/*
 * Drives a server over real loopback sockets. TestClient opens a TCP connection, sends the
 * handshake and requests, and reads framed messages into `pending` against a wall-clock deadline;
 * UdpClient sends and receives single datagrams. Every TCP read goes through fill, which polls and
 * appends until enough bytes are there or time runs out, so messages split across segments are
 * reassembled. Failures are reported to GoogleTest with ADD_FAILURE or EXPECT_TRUE, and the move
 * operations hand the descriptor over so only one object closes it.
 */
#include "TestClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ostavin::test {

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Zero once the deadline has passed, so poll returns at once instead of waiting forever, as it
  // would with a negative timeout.
  return left > 0 ? static_cast<int>(left) : 0;
}

sockaddr_in loopback(std::uint16_t port, const char* address = "127.0.0.1") {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  inet_pton(AF_INET, address, &where.sin_addr);
  return where;
}

}  // namespace

Bytes handshakeBytes() { return bytes({0x00, 0x00, 0x0B, 0x00}) + text("revision 3"); }

TestClient::TestClient(std::uint16_t port, int receiveBuffer) {
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // each send is its own segment
  if (receiveBuffer > 0)  // before the connect, so that the window it offers is that small from the start
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in where = loopback(port);
  // Up to 50 attempts 20 ms apart, about one second in all, for a server that is not listening
  // yet.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0)
      return;
    ::usleep(20'000);
  }
  ADD_FAILURE() << "cannot connect to port " << port;
}

TestClient::~TestClient() {
  if (fd >= 0)
    ::close(fd);
}

TestClient::TestClient(TestClient&& other) noexcept : id(other.id), fd(other.fd), pending(std::move(other.pending)) {
  // The source gets -1 so its destructor does not close the moved descriptor.
  other.fd = -1;
}

TestClient& TestClient::operator=(TestClient&& other) noexcept {
  if (this != &other) {
    if (fd >= 0)
      ::close(fd);
    id = other.id;
    fd = other.fd;
    pending = std::move(other.pending);
    other.fd = -1;
  }
  return *this;
}

TestClient TestClient::admitted(std::uint16_t port) {
  TestClient client(port);
  client.send(handshakeBytes());
  std::optional<Message> connect = client.receive();
  EXPECT_TRUE(connect && connect->type == 0x00 && connect->payload.size() >= 4 && connect->payload[0] == 0 &&
              connect->payload[1] == 1)
      << "no accepted Connect response";
  // The ID is read little-endian from offsets 2 and 3 whenever four bytes arrived, even if the
  // status check above failed.
  if (connect && connect->payload.size() >= 4)
    client.id = static_cast<std::uint16_t>(connect->payload[2] | (connect->payload[3] << 8));
  return client;
}

TestClient TestClient::named(std::uint16_t port, std::string_view name) {
  TestClient client = admitted(port);
  std::optional<Message> response = client.request(bytes({1}) + text(name));
  EXPECT_TRUE(response && response->payload.size() >= 2 && response->payload[1] == 1) << "SetName failed";
  return client;
}

void TestClient::send(const Bytes& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // Loops because a send may take only part of the data. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE.
    ssize_t count = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) {
      ADD_FAILURE() << "send failed";
      return;
    }
    sent += static_cast<std::size_t>(count);
  }
}

bool TestClient::fill(std::size_t wanted, int timeoutMs) {
  // The deadline is fixed at entry, so many small reads share one timeout. Returns false on
  // timeout, close or error, leaving what arrived in pending.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (pending.size() < wanted) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, remainingMs(deadline)) <= 0)
      return false;
    std::uint8_t chunk[65536];
    ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
    if (count <= 0)
      return false;
    pending.insert(pending.end(), chunk, chunk + count);
  }
  return true;
}

std::optional<Message> TestClient::receive(int timeoutMs) {
  // One deadline covers the three fills below.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!fill(2, timeoutMs))
    return std::nullopt;
  // The second byte picks the header: 254 means a 4-byte header with a 16-bit size, 255 a 6-byte
  // header with a 32-bit size, and any other value is the size itself. For example, 0x10 0xFE 0x2C
  // 0x01 is type 0x10 with a 300-byte payload.
  std::size_t header = pending[1] == 254 ? 4 : pending[1] == 255 ? 6 : 2;
  if (!fill(header, remainingMs(deadline)))
    return std::nullopt;
  std::size_t size = pending[1];
  if (header == 4)
    size = pending[2] | (pending[3] << 8);
  if (header == 6)
    size = pending[2] | (pending[3] << 8) | (pending[4] << 16) | (std::size_t{pending[5]} << 24);
  if (!fill(header + size, remainingMs(deadline)))
    return std::nullopt;
  Message message{pending[0], Bytes(pending.begin() + static_cast<long>(header),
                                    pending.begin() + static_cast<long>(header + size))};
  pending.erase(pending.begin(), pending.begin() + static_cast<long>(header + size));
  return message;
}

std::optional<Message> TestClient::receiveSkippingHeartbeats(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::optional<Message> message = receive(remainingMs(deadline));
    // Every message of type 0xB0 is skipped, whatever its payload.
    if (!message || message->type != 0xB0)
      return message;
  }
}

Bytes TestClient::receiveBytes(std::size_t count, int timeoutMs) {
  // Returns fewer than count bytes when the wait ends first.
  fill(count, timeoutMs);
  std::size_t taken = std::min(count, pending.size());
  Bytes out(pending.begin(), pending.begin() + static_cast<long>(taken));
  pending.erase(pending.begin(), pending.begin() + static_cast<long>(taken));
  return out;
}

bool TestClient::receivesNothing(int waitMs) {
  // Bytes already buffered count as something, so this fails without polling.
  if (!pending.empty())
    return false;
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, waitMs) <= 0;  // readable means bytes or a close: either is something
}

bool TestClient::closedByServer(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, remainingMs(deadline)) <= 0)
      return false;
    std::uint8_t chunk[65536];
    ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
    // ECONNRESET counts as a close. Any other error, or a timeout, counts as not closed. Bytes
    // that arrive first are kept in pending for later receives.
    if (count == 0 || (count < 0 && errno == ECONNRESET))
      return true;
    if (count < 0)
      return false;
    pending.insert(pending.end(), chunk, chunk + count);
  }
}

std::optional<Message> TestClient::request(const Bytes& payload, int timeoutMs) {
  sendMessage(0x00, payload);
  return receiveSkippingHeartbeats(timeoutMs);
}

void TestClient::closeNow() {
  ::close(fd);
  // Set to -1 so the destructor does not close it again.
  fd = -1;
}

UdpClient::UdpClient(const char* address, std::uint16_t port) {
  fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in where = loopback(port, address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)
    ADD_FAILURE() << "cannot bind UDP on " << address;
  socklen_t length = sizeof where;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
  port_ = ntohs(where.sin_port);
}

UdpClient::~UdpClient() { ::close(fd); }

void UdpClient::sendTo(std::uint16_t serverPort, const Bytes& datagram) {
  sockaddr_in where = loopback(serverPort);
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&where), sizeof where);
}

std::optional<Bytes> UdpClient::receive(int timeoutMs) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, timeoutMs) <= 0)
    return std::nullopt;
  std::uint8_t datagram[65536];
  // One recv takes one whole datagram, and 64 KiB holds the largest UDP payload.
  ssize_t count = ::recv(fd, datagram, sizeof datagram, 0);
  if (count < 0)
    return std::nullopt;
  return Bytes(datagram, datagram + count);
}

}  // namespace ostavin::test
