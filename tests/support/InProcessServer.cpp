#include "InProcessServer.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostavin::test {

namespace {

// The log's pipe, wide enough for every line of a test between two reads.
int* openLogPipe(int (&ends)[2]) {
  ::pipe2(ends, O_CLOEXEC);
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  ::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
  return ends;
}

}  // namespace

InProcessServer::InProcessServer(int peerCount, const Settings& settings, bool seeOutput)
    : server(settings, Clock::manual(time), openLogPipe(logPipe)[1]), seeOutput(seeOutput) {
  for (int i = 0; i < peerCount; ++i)
    connect();
}

InProcessServer::~InProcessServer() {
  for (Far& end : ends)
    if (end.descriptor >= 0)
      ::close(end.descriptor);
  ::close(logPipe[0]);
  ::close(logPipe[1]);
}

std::optional<PeerId> InProcessServer::connect(const sf::IpAddress& address) {
  int pair[2];
  if (seeOutput) {
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    ::fcntl(pair[1], F_SETFL, O_NONBLOCK);
  } else {
    pair[0] = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pair[1] = -1;
  }
  const std::size_t before = server.registry().peers().count();
  const std::uint16_t slot = server.adoptConnection(Connection::adopt(pair[0], address));
  server.takeHandshakeBytes(slot, wire::handshake);
  if (server.registry().peers().count() == before) {
    if (pair[1] >= 0)
      ::close(pair[1]);
    return std::nullopt;
  }
  const PeerId id = server.registry().peers().entries().back().id;  // admitted last
  Far& end = far(id);
  if (end.descriptor >= 0)
    ::close(end.descriptor);
  end = Far{pair[1], {}, false};
  if (seeOutput)
    sent(id);  // the Connect answer
  return id;
}

InProcessServer::Opening InProcessServer::openRevision4(const wire::SessionKey& key, const sf::IpAddress& address) {
  Bytes opening(wire::handshakeRevision4.begin(), wire::handshakeRevision4.end());
  opening = opening + bytes({0x00, 17, 0x00}) + Bytes(key.begin(), key.end());
  return openRaw(opening, address);
}

InProcessServer::Opening InProcessServer::openRaw(const Bytes& data, const sf::IpAddress& address) {
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  ::fcntl(pair[1], F_SETFL, O_NONBLOCK);
  const std::uint16_t slot = server.adoptConnection(Connection::adopt(pair[0], address));
  server.takeHandshakeBytes(slot, data);
  Far fresh{pair[1], {}, false};
  Opening opening;
  drain(fresh);
  // The answer: [0][status][peer][key][banner], status 1 or 2 when it became a peer.
  std::vector<Message> messages;
  std::size_t at = 0;
  while (auto header = wire::readHeader(fresh.unread.data() + at, fresh.unread.size() - at)) {
    if (header->framedLength() > fresh.unread.size() - at)
      break;
    const auto payload = fresh.unread.begin() + static_cast<std::ptrdiff_t>(at + header->length);
    messages.push_back({header->type, Bytes(payload, payload + header->payloadSize)});
    at += static_cast<std::size_t>(header->framedLength());
  }
  fresh.unread.erase(fresh.unread.begin(), fresh.unread.begin() + static_cast<std::ptrdiff_t>(at));
  opening.answer = messages;
  opening.closed = fresh.closed;
  if (!messages.empty() && messages[0].type == 0x00 && messages[0].payload.size() >= 20 &&
      (messages[0].payload[1] == 1 || messages[0].payload[1] == 2)) {
    const PeerId id{static_cast<std::uint16_t>(messages[0].payload[2] | (messages[0].payload[3] << 8))};
    std::copy_n(messages[0].payload.begin() + 4, opening.key.size(), opening.key.begin());
    opening.id = id;
    Far& old = far(id);
    if (old.descriptor >= 0) {
      opening.oldConnection = sent(id);
      opening.oldClosed = closed(id);
      ::close(old.descriptor);
    }
    old = std::move(fresh);
  } else {
    ::close(fresh.descriptor);
  }
  return opening;
}

InProcessServer::Far& InProcessServer::far(PeerId id) {
  if (number(id) >= ends.size())
    ends.resize(number(id) + 1u);
  return ends[number(id)];
}

void InProcessServer::receive(PeerId id, const std::uint8_t* data, std::size_t size) {
  server.takePeerBytes(id, {data, size});
}

void InProcessServer::message(PeerId id, std::uint8_t type, std::string_view payload) {
  frame.resize(wire::maxHeaderLength + payload.size());
  std::size_t header = wire::writeHeader(frame.data(), type, static_cast<std::uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), frame.begin() + static_cast<std::ptrdiff_t>(header));
  receive(id, frame.data(), header + payload.size());
}

void InProcessServer::datagram(const Bytes& bytes, std::uint16_t sourcePort, const sf::IpAddress& source) {
  server.takeDatagram(bytes, source, sourcePort);
}

void InProcessServer::populate() {
  const char* names[] = {"p0", "p1", "p2", "p3"};
  for (std::uint16_t id = 0; id < 4 && server.registry().hasPeer(PeerId{id}); ++id)
    message(PeerId{id}, 0x00, std::string("\x01") + names[id]);
  message(PeerId{0}, 0x00, std::string("\x02\x00", 2) + "a");
  message(PeerId{1}, 0x00, std::string("\x02\x00", 2) + "a");
  message(PeerId{1}, 0x00, std::string("\x02\x02", 2) + "b");
  message(PeerId{2}, 0x00, std::string("\x02\x00", 2) + "b");
}

void InProcessServer::drain(Far& end) {
  std::uint8_t chunk[65536];
  for (;;) {
    ssize_t count = ::recv(end.descriptor, chunk, sizeof chunk, MSG_DONTWAIT);
    if (count > 0) {
      end.unread.insert(end.unread.end(), chunk, chunk + count);
      continue;
    }
    if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      end.closed = true;
    return;
  }
}

std::vector<Message> InProcessServer::sent(PeerId id) {
  Far& end = far(id);
  std::vector<Message> messages;
  if (end.descriptor < 0)
    return messages;
  drain(end);
  std::size_t at = 0;
  while (auto header = wire::readHeader(end.unread.data() + at, end.unread.size() - at)) {
    if (header->framedLength() > end.unread.size() - at)
      break;
    const auto payload = end.unread.begin() + static_cast<std::ptrdiff_t>(at + header->length);
    messages.push_back({header->type, Bytes(payload, payload + header->payloadSize)});
    at += static_cast<std::size_t>(header->framedLength());
  }
  end.unread.erase(end.unread.begin(), end.unread.begin() + static_cast<std::ptrdiff_t>(at));
  return messages;
}

std::vector<Message> InProcessServer::sentSkippingHeartbeats(PeerId id) {
  std::vector<Message> messages = sent(id);
  std::erase_if(messages, [](const Message& m) { return m.type == 0xB0 && m.payload.empty(); });
  return messages;
}

bool InProcessServer::closed(PeerId id) {
  Far& end = far(id);
  if (end.descriptor >= 0)
    drain(end);
  return end.closed;
}

void InProcessServer::hangUp(PeerId id) {
  Far& end = far(id);
  if (end.descriptor >= 0)
    ::close(end.descriptor);
  end = Far{};
}

std::vector<LogLine> InProcessServer::logLines() {
  char chunk[65536];
  for (ssize_t count; (count = ::read(logPipe[0], chunk, sizeof chunk)) > 0;)
    logBuffer.append(chunk, static_cast<std::size_t>(count));
  std::vector<LogLine> lines;
  for (std::size_t newline; (newline = logBuffer.find('\n')) != std::string::npos;) {
    lines.push_back(parseLogLine(logBuffer.substr(0, newline)));
    logBuffer.erase(0, newline + 1);
  }
  return lines;
}

}  // namespace ostavin::test
