/*
 * Runs a real Server inside the test process with no network. Each peer is a Unix socket pair: the
 * server adopts one end as its connection, and the test keeps the other end in a PeerEnd, indexed
 * by PeerId in `ends`. Bytes the test writes reach the server only while runPass runs, so write
 * and settle keep running passes until the kernel's count of bytes queued at the test's ends stops
 * falling. drain pulls what the server sent into PeerEnd::unread, and cut splits it into whole
 * messages. The log goes through a non-blocking pipe that nextLog reads line by line, and the
 * clock moves only through advance.
 */
#include "InProcessServer.h"

#include <cerrno>

#include <SFML/System/Err.hpp>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostavin::test {

namespace {

// The log's pipe, wide enough for every line of a test between two reads.
int* openLogPipe(int (&ends)[2]) {
  ::pipe2(ends, O_CLOEXEC);
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  ::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
  // The whole array is returned so the constructor can hand the write end to the Server inside its
  // member initialiser, before the body runs. The pipe holds 1 MiB. Its read end is non-blocking,
  // so nextLog returns at once when nothing is written.
  return ends;
}

// Room for everything a test sends or is sent between two reads, so that no byte waits in a
// backlog the test cannot see (as root the system's cap does not apply).
void widen(int descriptor) {
  // 8 << 20 is 8 MiB. SO_SNDBUFFORCE needs CAP_NET_ADMIN; when it is refused, plain SO_SNDBUF is
  // tried, which the kernel caps at its configured maximum.
  const int bytes = 8 << 20;
  if (::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
    ::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

// Passes in a row that read nothing of what the peers sent, after which the server is taken to have
// stopped reading them (held back, or out of request budget): two, as a peer let go in one pass is
// read in the next.
constexpr int passesWithoutProgress = 2;
// Bounds the passes of one settle or write, whatever the server does.
constexpr int mostPasses = 10000;

}  // namespace

// Members are initialised in declaration order: time, askedWait and logPipe are declared before
// server, so they exist when Clock::manual and openLogPipe use them. The connects run in the body,
// after seeOutput is set.
InProcessServer::InProcessServer(int peerCount, const Settings& settings, bool seeOutput)
    : server(settings, Clock::manual(time, Clock::Duration::zero(), &askedWait), openLogPipe(logPipe)[1]),
      seeOutput(seeOutput) {
  // Connects that are refused are ignored, so fewer than peerCount peers can exist afterwards.
  for (int i = 0; i < peerCount; ++i)
    connect();
}

// Only the test's ends are closed here. Each serverSide descriptor belongs to the Server. Ends
// already closed by hangUp or by a replaced opening hold -1 and are skipped.
InProcessServer::~InProcessServer() {
  for (const std::shared_ptr<PeerEnd>& end : ends)
    if (end && end->descriptor >= 0)
      ::close(end->descriptor);
  ::close(logPipe[0]);
  ::close(logPipe[1]);
}

std::optional<PeerId> InProcessServer::connect(const sf::IpAddress& address) {
  int pair[2];
  // pair[0] goes to the server and pair[1] stays with the test. The test side is non-blocking, so
  // drain and write never wait. Without seeOutput the server gets /dev/null and the test keeps no
  // end (-1).
  if (seeOutput) {
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    ::fcntl(pair[1], F_SETFL, O_NONBLOCK);
    widen(pair[0]);
    widen(pair[1]);
  } else {
    pair[0] = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pair[1] = -1;
  }
  // The last peer admitted, by its admission number: a full server may let a waiting session go
  // for the newcomer, so the count of peers says nothing.
  auto lastAdmission = [this]() -> std::uint32_t {
    const auto& entries = server.registry().peers().entries();
    return entries.empty() ? 0 : entries.back().record->admission;
  };
  // A refusal is detected by comparing admission numbers: if the last entry had admission 5 before
  // the handshake and still has 5 after it, nobody was admitted.
  const std::uint32_t before = lastAdmission();
  // SFML reports on its error stream that a socket pair takes no TCP options; that is no news.
  std::streambuf* savedErrors = sf::err().rdbuf(nullptr);
  const std::uint16_t slot = server.adoptConnection(Connection::adopt(pair[0], address));
  sf::err().rdbuf(savedErrors);
  // The handshake goes straight to the handshake entry point instead of through the socket, so
  // admission is decided before connect returns, without a pass.
  server.takeHandshakeBytes(slot, wire::handshake);
  if (lastAdmission() == before) {
    // On refusal only the test's end is closed; the server's end stays with the server.
    if (pair[1] >= 0)
      ::close(pair[1]);
    return std::nullopt;
  }
  const PeerId id = server.registry().peers().entries().back().id;  // admitted last
  // ends grows to cover the new ID. A reused ID gets a fresh PeerEnd and its old test descriptor
  // is closed, while InProcessClient handles holding the old shared_ptr keep that closed end.
  if (number(id) >= ends.size())
    ends.resize(number(id) + 1u);
  std::shared_ptr<PeerEnd>& end = ends[number(id)];
  if (end && end->descriptor >= 0)
    ::close(end->descriptor);
  end = std::make_shared<PeerEnd>();
  end->descriptor = pair[1];
  end->serverSide = pair[0];
  // Reading the answer here removes it from unread, so a test's first sent(id) starts after the
  // handshake.
  if (seeOutput)
    sent(id);  // the Connect answer
  return id;
}

// Builds the revision-4 handshake followed by three fixed bytes and the session key, then goes
// through openRaw.
InProcessServer::Opening InProcessServer::openRevision4(const wire::SessionKey& key, const sf::IpAddress& address) {
  Bytes opening(wire::handshakeRevision4.begin(), wire::handshakeRevision4.end());
  opening = opening + bytes({0x00, 17, 0x00}) + Bytes(key.begin(), key.end());
  return openRaw(opening, address);
}

// Same as openRevision4 with different fixed bytes, and the received count appended after the key
// by u64.
InProcessServer::Opening InProcessServer::openAcknowledged(const wire::SessionKey& key, std::uint64_t received,
                                                           const sf::IpAddress& address) {
  Bytes opening(wire::handshakeRevision4.begin(), wire::handshakeRevision4.end());
  opening = opening + bytes({0x00, 25, 0x00}) + Bytes(key.begin(), key.end()) + u64(received);
  return openRaw(opening, address);
}

// Unlike connect, the whole outcome is read off the socket: every message sent on the new
// connection is collected, and the first one decides whether a peer came of it.
InProcessServer::Opening InProcessServer::openRaw(const Bytes& data, const sf::IpAddress& address) {
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  ::fcntl(pair[1], F_SETFL, O_NONBLOCK);
  widen(pair[0]);
  widen(pair[1]);
  // nextSendBuffer is applied after widen so it overrides the wide buffer. It is reset whether or
  // not it was set, so it affects exactly one opening.
  if (nextSendBuffer > 0)
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &nextSendBuffer, sizeof nextSendBuffer);
  nextSendBuffer = 0;
  std::streambuf* savedErrors = sf::err().rdbuf(nullptr);
  const std::uint16_t slot = server.adoptConnection(Connection::adopt(pair[0], address));
  sf::err().rdbuf(savedErrors);
  server.takeHandshakeBytes(slot, data);
  auto fresh = std::make_shared<PeerEnd>();
  fresh->descriptor = pair[1];
  fresh->serverSide = pair[0];
  Opening opening;
  drain(*fresh);
  // The answer: [0][status][peer][key][banner], status 1 or 2 when it became a peer.
  std::vector<Message> messages;
  while (std::optional<Message> message = cut(*fresh))
    messages.push_back(std::move(*message));
  opening.answer = messages;
  opening.closed = fresh->closed;
  if (!messages.empty() && messages[0].type == 0x00 && messages[0].payload.size() >= 20 &&
      (messages[0].payload[1] == 1 || messages[0].payload[1] == 2)) {
    // The ID is little-endian: bytes 0x05 and 0x01 at offsets 2 and 3 give PeerId 5 | (1 << 8) =
    // 261. The key is copied from offset 4.
    const PeerId id{static_cast<std::uint16_t>(messages[0].payload[2] | (messages[0].payload[3] << 8))};
    std::copy_n(messages[0].payload.begin() + 4, opening.key.size(), opening.key.begin());
    opening.id = id;
    // far creates an empty PeerEnd if this ID had none. When the session's previous connection is
    // still open on the test's side, its last messages and close state are read before its
    // descriptor is closed.
    PeerEnd& old = far(id);
    if (old.descriptor >= 0) {
      opening.oldConnection = sent(id);
      opening.oldClosed = closed(id);
      ::close(old.descriptor);
      old.descriptor = -1;
    }
    ends[number(id)] = std::move(fresh);  // handles on the old connection keep it, closed
  } else {
    ::close(fresh->descriptor);
  }
  return opening;
}

// far makes sure a PeerEnd exists, so the handle shares it even for an ID that never connected.
InProcessClient InProcessServer::client(PeerId id) {
  far(id);
  return InProcessClient(*this, id, ends[number(id)]);
}

// Never fails: an unknown ID gets a fresh PeerEnd with descriptor -1, on which drain returns at
// once and write returns false.
PeerEnd& InProcessServer::far(PeerId id) {
  if (number(id) >= ends.size())
    ends.resize(number(id) + 1u);
  if (!ends[number(id)])
    ends[number(id)] = std::make_shared<PeerEnd>();
  return *ends[number(id)];
}

// Bypasses the socket and the pass: the bytes go straight to the server's per-peer entry point.
void InProcessServer::receive(PeerId id, const std::uint8_t* data, std::size_t size) {
  server.takePeerBytes(id, {data, size});
}

void InProcessServer::message(PeerId id, std::uint8_t type, std::string_view payload) {
  // frame is reused across calls, so its capacity grows only when needed. It is sized for the
  // longest header, and writeHeader returns how many header bytes it used, so only header +
  // payload bytes are handed on.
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
  // The loop stops at the first ID that is not a peer: with peers 0 and 2, only peer 0 is named.
  for (std::uint16_t id = 0; id < 4 && server.registry().hasPeer(PeerId{id}); ++id)
    message(PeerId{id}, 0x00, std::string("\x01") + names[id]);
  message(PeerId{0}, 0x00, std::string("\x02\x00", 2) + "a");
  message(PeerId{1}, 0x00, std::string("\x02\x00", 2) + "a");
  message(PeerId{1}, 0x00, std::string("\x02\x02", 2) + "b");
  message(PeerId{2}, 0x00, std::string("\x02\x00", 2) + "b");
}

void InProcessServer::drain(PeerEnd& end) {
  if (end.descriptor < 0)
    return;
  // Reads in 64 KiB chunks until the socket is empty.
  std::uint8_t chunk[65536];
  for (;;) {
    ssize_t count = ::recv(end.descriptor, chunk, sizeof chunk, MSG_DONTWAIT);
    if (count > 0) {
      end.unread.insert(end.unread.end(), chunk, chunk + count);
      continue;
    }
    // EAGAIN, EWOULDBLOCK and EINTR mean nothing more for now. A zero read or any other error
    // marks the end closed. Bytes already received stay in unread either way.
    if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      end.closed = true;
    return;
  }
}

std::optional<Message> InProcessServer::cut(PeerEnd& end) {
  auto header = wire::readHeader(end.unread.data(), end.unread.size());
  // readHeader yields nothing until the header is complete. A message longer than what is in
  // unread waits for more bytes, so a partial message is never returned or consumed.
  if (!header || header->framedLength() > end.unread.size())
    return std::nullopt;
  const auto payload = end.unread.begin() + static_cast<std::ptrdiff_t>(header->length);
  Message message{header->type, Bytes(payload, payload + header->payloadSize)};
  // header->length is the header's size, so this erases length + payloadSize bytes: a 2-byte
  // header with a 3-byte payload removes exactly 5.
  end.unread.erase(end.unread.begin(), payload + header->payloadSize);
  return message;
}

std::vector<Message> InProcessServer::sent(PeerId id) {
  PeerEnd& end = far(id);
  std::vector<Message> messages;
  drain(end);
  while (std::optional<Message> message = cut(end))
    messages.push_back(std::move(*message));
  return messages;
}

std::vector<Message> InProcessServer::sentSkippingHeartbeats(PeerId id) {
  std::vector<Message> messages = sent(id);
  // Only empty-payload messages of type 0xB0 are dropped; a 0xB0 with a payload stays.
  std::erase_if(messages, [](const Message& m) { return m.type == 0xB0 && m.payload.empty(); });
  return messages;
}

bool InProcessServer::closed(PeerId id) {
  PeerEnd& end = far(id);
  // Draining first keeps any bytes that came before the close in unread for later sent calls.
  drain(end);
  return end.closed;
}

void InProcessServer::narrow(PeerId id, int sendBufferBytes) {
  ::setsockopt(far(id).serverSide, SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof sendBufferBytes);
}

// The PeerEnd is reset in place instead of being replaced, so InProcessClient handles sharing it
// also see descriptor -1, an empty unread and closed false.
void InProcessServer::hangUp(PeerId id) {
  PeerEnd& end = far(id);
  if (end.descriptor >= 0)
    ::close(end.descriptor);
  end = PeerEnd{};
}

bool InProcessServer::write(PeerEnd& end, const Bytes& data) {
  std::size_t at = 0;
  int stuck = 0;
  // Each time send would block, a pass runs. stuck counts consecutive passes after which the
  // kernel's queued total is unchanged; two in a row give up. Any send that makes progress clears
  // stuck. After mostPasses passes the loop ends and the partial result returns false.
  for (int passes = 0; at < data.size() && passes < mostPasses;) {
    if (end.descriptor < 0)
      return false;
    ssize_t count = ::send(end.descriptor, data.data() + at, data.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (count > 0) {
      at += static_cast<std::size_t>(count);
      stuck = 0;
      continue;
    }
    if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return false;  // the server closed the connection
    // The socket is full: the server reads in its pass, unless it has stopped reading this peer.
    const std::size_t before = unreadByServer();
    server.runPass();
    ++passes;
    if (unreadByServer() == before && ++stuck == passesWithoutProgress)
      return false;
  }
  return at == data.size();
}

std::size_t InProcessServer::unreadByServer() const {
  std::size_t total = 0;
  for (const std::shared_ptr<PeerEnd>& end : ends) {
    int queued = 0;
    // SIOCOUTQ gives the kernel's queued count for the test's end. Ends that are null, closed, or
    // whose ioctl fails add nothing.
    if (end && end->descriptor >= 0 && ::ioctl(end->descriptor, SIOCOUTQ, &queued) == 0 && queued > 0)
      total += static_cast<std::size_t>(queued);
  }
  return total;
}

void InProcessServer::settle() {
  int stuck = 0;
  // Stops once nothing is queued after a pass, or after two consecutive unchanged passes. For
  // example, totals of 300 then 300 then 300 give stuck 1, then 2, then return. Any change resets
  // stuck, so a falling total keeps it running up to mostPasses.
  for (int passes = 0; passes < mostPasses; ++passes) {
    const std::size_t before = unreadByServer();
    server.runPass();
    const std::size_t after = unreadByServer();
    if (after == 0)
      return;
    if (after == before && ++stuck == passesWithoutProgress)
      return;
    if (after != before)
      stuck = 0;
  }
}

void InProcessServer::advance(std::chrono::milliseconds by) {
  // Adds the millisecond count to the 32-bit atomic, truncating it to 32 bits. settle then runs
  // passes until what became due is handled.
  time.fetch_add(static_cast<std::uint32_t>(by.count()));
  settle();
}

std::optional<LogLine> InProcessServer::nextLog() {
  std::size_t newline = logBuffer.find('\n');
  // The pipe is read only when no whole line is buffered, and then read until empty: reads stop at
  // the first result that is not positive, EAGAIN on the non-blocking end. A trailing partial line
  // waits in logBuffer for its newline.
  if (newline == std::string::npos) {
    char chunk[65536];
    for (ssize_t count; (count = ::read(logPipe[0], chunk, sizeof chunk)) > 0;)
      logBuffer.append(chunk, static_cast<std::size_t>(count));
    newline = logBuffer.find('\n');
  }
  if (newline == std::string::npos)
    return std::nullopt;
  LogLine line = parseLogLine(logBuffer.substr(0, newline));
  logBuffer.erase(0, newline + 1);
  return line;
}

std::vector<LogLine> InProcessServer::logLines() {
  std::vector<LogLine> lines;
  while (std::optional<LogLine> line = nextLog())
    lines.push_back(std::move(*line));
  return lines;
}

// Only the parsed text is compared, so colour and timestamp are ignored. Lines up to and including
// the match are consumed; on false the log has been read to its end.
bool InProcessServer::skipLogsUntil(std::string_view text) {
  while (std::optional<LogLine> line = nextLog())
    if (line->text == text)
      return true;
  return false;
}

}  // namespace ostavin::test
