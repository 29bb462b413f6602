/*
 * Speaks WebSocket to the gateway over a raw IPv4 loopback socket, with a hand-written HTTP
 * upgrade and hand-built frames. Every incoming byte goes through fill() into pending_;
 * readHttpAnswer and receiveFrame take whole answers or frames from its front, so bytes that
 * arrive early wait there for the next call. receiveStream joins binary payloads into stream_, and
 * receiveClose echoes the close, so both answer pings on the way. ended_ latches once the peer
 * closes or an error occurs, and from then on every fill fails at once.
 */
#include "WebSocketClient.h"

#include "TestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <utility>

namespace ostavin::gateway::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll() treats a negative timeout as waiting forever.
int millisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Any fixed key does: the gateway only has to answer it. This is RFC 6455's own example.
constexpr std::string_view upgradeKey = "dGhlIHNhbXBsZSBub25jZQ==";

}  // namespace

// A non-null source binds the local address before connecting, so the gateway sees the connection
// come from that address. SO_RCVBUF is also set before connect, when the receive window is agreed.
WebSocketClient::WebSocketClient(std::uint16_t port, int receiveBuffer, const char* source) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
      ADD_FAILURE() << "cannot bind to " << source;
  }
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  // Turns off Nagle's algorithm, so each small frame is sent at once instead of waiting to be
  // merged with later data.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect is only recorded; the object still exists and later calls on fd fail.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)
    ADD_FAILURE() << "cannot connect to the gateway on port " << port;
}

WebSocketClient::~WebSocketClient() {
  if (fd >= 0)
    ::close(fd);
}

// exchange leaves -1 in the moved-from object, so only one destructor closes the socket.
WebSocketClient::WebSocketClient(WebSocketClient&& other) noexcept
    : answerPings(other.answerPings), pingsSeen(other.pingsSeen), fd(std::exchange(other.fd, -1)),
      pending_(std::move(other.pending_)), stream_(std::move(other.stream_)), ended_(other.ended_) {}

WebSocketClient WebSocketClient::opened(std::uint16_t port, std::string_view origin) {
  WebSocketClient client(port);
  EXPECT_TRUE(client.upgrade(origin)) << "the gateway did not upgrade";
  return client;
}

// 4 header bytes, the 2-byte peer id and the 36-byte banner make 42; byte 2 is not checked.
WebSocketClient WebSocketClient::admitted(std::uint16_t port) {
  WebSocketClient client = opened(port);
  client.sendBinary(ostavin::test::handshakeBytes());
  // Connect accepted: 00 28 00 01 [peer u16] and the 36-byte banner.
  const Bytes answer = client.receiveStream(42);
  EXPECT_TRUE(answer.size() == 42 && answer[0] == 0x00 && answer[1] == 0x28 && answer[3] == 0x01)
      << "no Connect answer through the gateway: " << ostavin::test::hex(answer);
  return client;
}

void WebSocketClient::sendUpgrade(std::string_view origin, std::string_view path) {
  std::string request = "GET " + std::string(path) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: " +
                        std::string(upgradeKey) + "\r\nSec-WebSocket-Version: 13\r\n";
  // No Origin header at all when origin is empty, as a program that is not a browser sends none.
  if (!origin.empty())
    request += "Origin: " + std::string(origin) + "\r\n";
  sendRaw(request + "\r\n");
}

// Reads one byte past what is buffered until the blank line ends the head, then reads the body
// only when withBody is set and a Content-Length is present. Bytes past the answer, such as frames
// sent right after a 101, stay in pending_.
std::string WebSocketClient::readHttpAnswer(int timeoutMs, bool withBody) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::size_t headEnd = std::string::npos;
  while (true) {
    const std::string_view text(reinterpret_cast<const char*>(pending_.data()), pending_.size());
    headEnd = text.find("\r\n\r\n");
    if (headEnd != std::string::npos)
      break;
    if (!fill(pending_.size() + 1, millisecondsLeft(deadline)))
      return {};
  }
  std::string head(reinterpret_cast<const char*>(pending_.data()), headEnd + 4);
  std::size_t bodyLength = 0;
  const std::size_t field = head.find("Content-Length: ");
  // 16 is the length of "Content-Length: "; the name is matched with exact case.
  if (field != std::string::npos && withBody)
    bodyLength = std::stoul(head.substr(field + 16));
  // The result is ignored: taken is capped at what arrived, so a body cut short comes back short.
  fill(headEnd + 4 + bodyLength, millisecondsLeft(deadline));
  const std::size_t taken = std::min(pending_.size(), headEnd + 4 + bodyLength);
  std::string answer(reinterpret_cast<const char*>(pending_.data()), taken);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
  return answer;
}

bool WebSocketClient::upgrade(std::string_view origin) {
  sendUpgrade(origin);
  return readHttpAnswer().starts_with("HTTP/1.1 101 Switching Protocols\r\n");
}

void WebSocketClient::sendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE. Partial sends
    // loop; any error other than EAGAIN, or a poll that times out, drops the rest silently.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    // A socket made non-blocking by a test: finish what was started, within a bound.
    pollfd watch{fd, POLLOUT, 0};
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ::poll(&watch, 1, 5000) > 0)
      continue;
    return;
  }
}

// The payload length uses the shortest header form: up to 125 inline, up to 65535 after 126 in two
// bytes, otherwise after 127 in eight bytes, most significant byte first. A 300-byte masked
// payload gives 0xFE, 0x01, 0x2C.
void WebSocketClient::sendFrame(std::uint8_t code, const Bytes& payload, bool fin, bool masked) {
  Bytes frame{static_cast<std::uint8_t>((fin ? 0x80 : 0) | code)};
  const std::uint8_t maskBit = masked ? 0x80 : 0;
  const std::size_t size = payload.size();
  if (size < 126) {
    frame.push_back(static_cast<std::uint8_t>(maskBit | size));
  } else if (size < 65536) {
    frame.push_back(maskBit | 126);
    frame.push_back(static_cast<std::uint8_t>(size >> 8));
    frame.push_back(static_cast<std::uint8_t>(size));
  } else {
    frame.push_back(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> shift));
  }
  // The same mask is used for every frame; with masked false the payload goes out as it is.
  const std::uint8_t mask[4] = {0x37, 0xFA, 0x21, 0x3D};
  if (masked)
    frame.insert(frame.end(), mask, mask + 4);
  for (std::size_t i = 0; i < size; ++i)
    frame.push_back(masked ? static_cast<std::uint8_t>(payload[i] ^ mask[i % 4]) : payload[i]);
  sendRaw(frame);
}

void WebSocketClient::sendClose(std::uint16_t code, std::string_view reason) {
  // The code goes first, high byte first, so 1000 becomes 0x03 0xE8, followed by the reason bytes.
  Bytes payload{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
  payload.insert(payload.end(), reason.begin(), reason.end());
  sendFrame(opcode::close, payload);
}

// Reads until at least wanted bytes are buffered, with one deadline for all reads. It returns
// false on timeout, or when recv returns 0 (peer closed) or an error, which also sets ended_.
bool WebSocketClient::fill(std::size_t wanted, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (pending_.size() < wanted) {
    if (ended_)
      return false;
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, millisecondsLeft(deadline)) <= 0)
      return false;
    std::uint8_t buffer[65536];
    const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
    if (received <= 0) {
      ended_ = true;
      return false;
    }
    pending_.insert(pending_.end(), buffer, buffer + received);
  }
  return true;
}

// Nothing is taken from pending_ until the whole frame is there, so a frame cut off by the timeout
// is parsed again in full on the next call. Only FIN and the low four opcode bits are read.
std::optional<Frame> WebSocketClient::receiveFrame(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!fill(2, millisecondsLeft(deadline)))
    return std::nullopt;
  std::size_t header = 2;
  std::uint64_t size = pending_[1] & 0x7F;
  if (size == 126) {
    if (!fill(4, millisecondsLeft(deadline)))
      return std::nullopt;
    size = (std::uint64_t{pending_[2]} << 8) | pending_[3];
    header = 4;
  } else if (size == 127) {
    if (!fill(10, millisecondsLeft(deadline)))
      return std::nullopt;
    size = 0;
    for (int i = 2; i < 10; ++i)
      size = (size << 8) | pending_[i];
    header = 10;
  }
  // A masked frame is reported and left in pending_.
  if (pending_[1] & 0x80) {
    ADD_FAILURE() << "the gateway masked a frame";
    return std::nullopt;
  }
  if (!fill(header + size, millisecondsLeft(deadline)))
    return std::nullopt;
  Frame frame;
  frame.fin = (pending_[0] & 0x80) != 0;
  frame.opcode = pending_[0] & 0x0F;
  frame.payload.assign(pending_.begin() + static_cast<std::ptrdiff_t>(header),
                       pending_.begin() + static_cast<std::ptrdiff_t>(header + size));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(header + size));
  return frame;
}

// Returns up to count bytes; extra payload stays in stream_ for the next call. On timeout it
// returns what arrived, which may be fewer bytes. A text or close frame stops it as a failure.
Bytes WebSocketClient::receiveStream(std::size_t count, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (stream_.size() < count) {
    const std::optional<Frame> frame = receiveFrame(millisecondsLeft(deadline));
    if (!frame)
      break;
    if (frame->opcode == opcode::ping) {
      ++pingsSeen;
      if (answerPings)
        sendFrame(opcode::pong, frame->payload);
    } else if (frame->opcode == opcode::binary || frame->opcode == opcode::continuation) {
      stream_.insert(stream_.end(), frame->payload.begin(), frame->payload.end());
    } else {
      ADD_FAILURE() << "a frame of opcode " << int(frame->opcode) << " in the stream";
      break;
    }
  }
  const std::size_t taken = std::min(count, stream_.size());
  Bytes out(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(taken));
  stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(taken));
  return out;
}

// before receives what is left in stream_ plus the payloads of frames that come ahead of the
// close; without before those payloads are dropped. Only the two-byte code is echoed back, never
// the reason.
std::optional<CloseFrame> WebSocketClient::receiveClose(int timeoutMs, Bytes* before) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (before != nullptr) {
    *before = stream_;
    stream_.clear();
  }
  while (true) {
    const std::optional<Frame> frame = receiveFrame(millisecondsLeft(deadline));
    if (!frame)
      return std::nullopt;
    if (frame->opcode == opcode::ping) {
      ++pingsSeen;
      if (answerPings)
        sendFrame(opcode::pong, frame->payload);
    } else if (frame->opcode == opcode::close) {
      CloseFrame close;
      if (frame->payload.size() >= 2) {
        close.code = static_cast<std::uint16_t>((frame->payload[0] << 8) | frame->payload[1]);
        close.reason.assign(frame->payload.begin() + 2, frame->payload.end());
      }
      sendFrame(opcode::close, Bytes(frame->payload.begin(),
                                     frame->payload.begin() + std::min<std::size_t>(2, frame->payload.size())));
      // As a browser does once the handshake is done; what comes after can still be read.
      ::shutdown(fd, SHUT_WR);
      return close;
    } else if (before != nullptr) {
      before->insert(before->end(), frame->payload.begin(), frame->payload.end());
    }
  }
}

bool WebSocketClient::connectionEnds(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Throws away whatever arrives until recv reports the end. A fill that failed because the peer
  // closed still counts, which is why ended_ is checked again.
  while (!ended_) {
    pending_.clear();
    if (!fill(1, millisecondsLeft(deadline)) && !ended_)
      return false;
  }
  return true;
}

// Also true when the connection has already ended, since fill fails at once once ended_ is set.
bool WebSocketClient::receivesNothing(int waitMs) { return !fill(pending_.size() + 1, waitMs); }

}  // namespace ostavin::gateway::test
