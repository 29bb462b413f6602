// The forwarder is one file with its main; it is compiled here without the main, so that its
// rewrites are tested on their own and the forwarder itself runs on loopback sockets, one pass at
// a time, from the test's own thread.
#define OSTAVIN_FORWARDER_NO_MAIN
#include "../Forwarder.cpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Clock.h"
#include "Sockets.h"

namespace forwarder {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint8_t T = 0x5B;  // a tag

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Segment toChannel(std::uint16_t channel, std::size_t begin, std::size_t end) { return {true, channel, 0, begin, end}; }
Segment toPeer(std::uint16_t channel, std::uint16_t target, std::size_t begin, std::size_t end) {
  return {false, channel, target, begin, end};
}

struct Case {
  std::string name;
  Bytes in;
  Bytes chunk;
  std::vector<Segment> segments;
  std::size_t consumed;
  bool requestNext = false;
  std::uint64_t needed = 0;
};

TEST(Forwarder, RewritesAReceiveIntoOneChunkWithItsDestinations) {
  const std::uint16_t sender = 0x0109;
  const Bytes ch = {0x20, 5, T, 3, 0, 'a', 'b'};  // channel 3
  const Bytes chOut = {0x20, 7, T, 3, 0, 9, 1, 'a', 'b'};
  const Bytes peer5 = {0x31, 6, T, 3, 0, 5, 0, 'x'};  // channel 3, to peer 5
  const Bytes peer5Out = {0x31, 6, T, 3, 0, 9, 1, 'x'};
  const Bytes peer6 = {0x30, 5, T, 3, 0, 6, 0};
  const Bytes peer6Out = {0x30, 5, T, 3, 0, 9, 1};
  const Bytes keepAlive = {0x90, 0};
  const std::vector<Case> cases = {
      {"channel message", ch, chOut, {toChannel(3, 0, 9)}, 7},
      {"peer message: the target becomes the sender", peer5, peer5Out, {toPeer(3, 5, 0, 8)}, 8},
      {"a longer header class than needed comes out shortest",
       {0x2A, 254, 3, 0, T, 1, 0},
       {0x2A, 5, T, 1, 0, 9, 1},
       {toChannel(1, 0, 7)},
       7},
      {"runs to the same receivers are one segment, keep-alives between them too",
       ch + keepAlive + ch,
       chOut + chOut,
       {toChannel(3, 0, 18)},
       16},
      {"different targets are different segments, in order",
       peer5 + peer6 + peer5,
       peer5Out + peer6Out + peer5Out,
       {toPeer(3, 5, 0, 8), toPeer(3, 6, 8, 15), toPeer(3, 5, 15, 23)},
       23},
      {"channel then peer", ch + peer5, chOut + peer5Out, {toChannel(3, 0, 9), toPeer(3, 5, 9, 17)}, 15},
      {"stops before a request", ch + Bytes{0x00, 2, 2, 0} + ch, chOut, {toChannel(3, 0, 9)}, 7, true},
      {"a request first", Bytes{0x01, 1, 4} + ch, {}, {}, 0, true},
      {"stops at an incomplete message and tells its length",
       ch + Bytes{0x20, 5, T},
       chOut,
       {toChannel(3, 0, 9)},
       7,
       false,
       7},
      {"an incomplete 32-bit header tells nothing", Bytes{0x20, 255, 0, 0}, {}, {}, 0, false, 0},
      {"a 32-bit size announced", Bytes{0x20, 255, 0, 0, 1, 0}, {}, {}, 0, false, 65536 + 6},
      {"relayed messages too short for their fields are skipped",
       Bytes{0x20, 2, T, 0} + Bytes{0x30, 4, T, 0, 0, 5} + ch,
       chOut,
       {toChannel(3, 0, 9)},
       17},
      {"registrations, heartbeats and unknown types over TCP are skipped",
       Bytes{0x70, 1, 0} + Bytes{0xB0, 0} + Bytes{0x50, 0} + ch,
       chOut,
       {toChannel(3, 0, 9)},
       14},
      {"nothing", {}, {}, {}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> chunk;
    std::vector<Segment> segments;
    const Rewrite r = rewriteReceive(c.in.data(), c.in.size(), sender, chunk, segments);
    EXPECT_EQ(r.consumed, c.consumed) << c.name;
    EXPECT_EQ(r.requestNext, c.requestNext) << c.name;
    EXPECT_EQ(r.needed, c.needed) << c.name;
    ASSERT_LE(r.chunkSize, chunk.size()) << c.name;
    EXPECT_EQ(Bytes(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(r.chunkSize)), c.chunk) << c.name;
    ASSERT_EQ(segments.size(), c.segments.size()) << c.name;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      EXPECT_EQ(segments[i].toChannel, c.segments[i].toChannel) << c.name << " segment " << i;
      EXPECT_EQ(segments[i].channel, c.segments[i].channel) << c.name << " segment " << i;
      if (!segments[i].toChannel) {
        EXPECT_EQ(segments[i].target, c.segments[i].target) << c.name << " segment " << i;
      }
      EXPECT_EQ(segments[i].begin, c.segments[i].begin) << c.name << " segment " << i;
      EXPECT_EQ(segments[i].end, c.segments[i].end) << c.name << " segment " << i;
    }
  }
}

// Around every header class boundary, the relayed message reads back as the server frames it,
// and the chunk never outgrows the room the rewrite makes for it.
TEST(Forwarder, RelayedSizesCrossHeaderClassesCorrectly) {
  for (const bool peer : {false, true}) {
    for (const std::uint32_t dataSize : {0u, 1u, 248u, 249u, 250u, 251u, 65529u, 65530u, 65531u, 65532u, 70000u}) {
      const std::uint32_t fields = peer ? wire::peerMessageMinimum : wire::channelMessageMinimum;
      Bytes payload{T, 7, 0};
      if (peer)
        payload.insert(payload.end(), {4, 0});
      for (std::uint32_t i = 0; i < dataSize; ++i)
        payload.push_back(static_cast<std::uint8_t>(i * 7));
      // Three in a row, the input with the shortest header, as the bench sends them.
      Bytes in;
      for (int n = 0; n < 3; ++n) {
        Bytes header(wire::maxHeaderLength);
        header.resize(wire::writeHeader(header.data(), peer ? 0x30 : 0x20, fields + dataSize));
        in = in + header + payload;
      }
      std::vector<std::uint8_t> chunk;
      std::vector<Segment> segments;
      const Rewrite r = rewriteReceive(in.data(), in.size(), 0x0203, chunk, segments);
      const std::string what = (peer ? "peer, " : "channel, ") + std::to_string(dataSize) + " data bytes";
      ASSERT_EQ(r.consumed, in.size()) << what;
      ASSERT_LE(r.chunkSize, chunkRoomFor(in.size())) << what;
      ASSERT_EQ(segments.size(), 1u) << what;
      std::size_t at = 0;
      for (int n = 0; n < 3; ++n) {
        const auto header = wire::readHeader(chunk.data() + at, r.chunkSize - at);
        ASSERT_TRUE(header) << what;
        EXPECT_EQ(header->length, wire::headerLength(header->payloadSize)) << what << ": the shortest class";
        ASSERT_EQ(header->payloadSize, wire::relayedFixedPart + dataSize) << what;
        const std::uint8_t* p = chunk.data() + at + header->length;
        EXPECT_EQ(Bytes(p, p + 5), (Bytes{T, 7, 0, 3, 2})) << what << ": tag, channel, sender";
        EXPECT_TRUE(std::equal(p + 5, p + 5 + dataSize, payload.begin() + fields)) << what << ": the data";
        at += static_cast<std::size_t>(header->framedLength());
      }
      EXPECT_EQ(at, r.chunkSize) << what;
    }
  }
}

TEST(Forwarder, TheChunkIsReusedAcrossReceives) {
  std::vector<std::uint8_t> chunk;
  std::vector<Segment> segments;
  const Bytes big = Bytes{0x20, 254, 0x00, 0x01, T, 0, 0} + Bytes(253, 1);
  rewriteReceive(big.data(), big.size(), 1, chunk, segments);
  const std::uint8_t* storage = chunk.data();
  const Bytes small = {0x20, 3, T, 0, 0};
  segments.clear();
  const Rewrite r = rewriteReceive(small.data(), small.size(), 1, chunk, segments);
  EXPECT_EQ(chunk.data(), storage) << "no allocation for a receive that fits";
  EXPECT_EQ(Bytes(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(r.chunkSize)),
            (Bytes{0x20, 5, T, 0, 0, 1, 0}));
}

struct DatagramCase {
  std::string name;
  Bytes in;
  DatagramKind kind;
  std::uint16_t peer, channel, target;
  Bytes out;  // what goes out, from the route's offset
};

TEST(Forwarder, RewritesDatagramsInPlace) {
  const std::vector<DatagramCase> cases = {
      {"registration: the reply is the datagram with A0 in front",
       {0x70, 5, 0, 0xAB},
       DatagramKind::Registration,
       5,
       0,
       0,
       {0xA0, 5, 0, 0xAB}},
      {"registration of the least length, any of its type bytes",
       {0x7C, 1, 2},
       DatagramKind::Registration,
       0x201,
       0,
       0,
       {0xA0, 1, 2}},
      {"channel datagram",
       {0x21, 5, 0, 7, 3, 0, 0x10, 0x11},
       DatagramKind::Channel,
       5,
       3,
       0,
       {0x21, 7, 3, 0, 5, 0, 0x10, 0x11}},
      {"channel datagram without data",
       {0x2F, 5, 1, 7, 4, 2},
       DatagramKind::Channel,
       0x105,
       0x204,
       0,
       {0x2F, 7, 4, 2, 5, 1}},
      {"peer datagram: two bytes shorter",
       {0x30, 5, 0, 7, 3, 0, 9, 0, 0x42},
       DatagramKind::Peer,
       5,
       3,
       9,
       {0x30, 7, 3, 0, 5, 0, 0x42}},
      {"peer datagram without data", {0x3A, 5, 0, 7, 3, 0, 9, 0}, DatagramKind::Peer, 5, 3, 9, {0x3A, 7, 3, 0, 5, 0}},
      {"registration too short", {0x70, 5}, DatagramKind::Dropped, 0, 0, 0, {}},
      {"channel datagram too short", {0x20, 5, 0, 7, 3}, DatagramKind::Dropped, 0, 0, 0, {}},
      {"peer datagram too short", {0x30, 5, 0, 7, 3, 0, 9}, DatagramKind::Dropped, 0, 0, 0, {}},
      {"a registration reply sent back", {0xA0, 5, 0, 0xAB}, DatagramKind::Dropped, 0, 0, 0, {}},
      {"a keep-alive over UDP", {0x90, 5, 0, 0, 0, 0}, DatagramKind::Dropped, 0, 0, 0, {}},
      {"a request over UDP", {0x00, 5, 0, 1, 0, 0}, DatagramKind::Dropped, 0, 0, 0, {}},
      {"empty", {}, DatagramKind::Dropped, 0, 0, 0, {}},
  };
  for (const DatagramCase& c : cases) {
    Bytes datagram = c.in;
    const DatagramRoute route = rewriteDatagram(datagram.data(), datagram.size());
    ASSERT_EQ(route.kind, c.kind) << c.name;
    if (c.kind == DatagramKind::Dropped)
      continue;
    EXPECT_EQ(route.peer, c.peer) << c.name;
    EXPECT_EQ(route.channel, c.channel) << c.name;
    EXPECT_EQ(route.target, c.target) << c.name;
    ASSERT_LE(route.offset + route.length, datagram.size()) << c.name;
    EXPECT_EQ(Bytes(datagram.begin() + static_cast<std::ptrdiff_t>(route.offset),
                    datagram.begin() + static_cast<std::ptrdiff_t>(route.offset + route.length)),
              c.out)
        << c.name;
  }
}

// --- The forwarder on loopback: TCP and UDP sockets as the bench's clients use them. ---

constexpr int largeReceiveBuffer = 1 << 20;  // the kernel may cap it; enough to hold 120 KiB unread

// One client: its TCP connection, its UDP socket (connected to the forwarder) and its peer ID.
struct TestClient {
  int tcp = -1;
  int udp = -1;
  std::uint16_t id = 0;
  std::uint16_t channel = 0;
  Bytes stream;  // TCP bytes received and not yet cut
};

class ForwarderOnLoopback : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(relay.listen(0)); }
  void TearDown() override {
    for (int fd : fds)
      close(fd);
  }

  // Runs passes of the forwarder until `done` holds, for a bounded time.
  bool pumpUntil(const std::function<bool()>& done) {
    const std::uint64_t deadline = bench::monotonicNanoseconds() + bench::setupTimeout;
    while (bench::monotonicNanoseconds() < deadline) {
      if (done())
        return true;
      relay.serve(1);
    }
    return done();
  }

  // Connected, named and in `channel`, with the forwarder's answers read.
  TestClient join(const std::string& name, const std::string& channel) {
    TestClient client;
    std::string error;
    client.tcp =
        bench::openTcpConnection("127.0.0.1", relay.port(), bench::monotonicNanoseconds() + bench::setupTimeout, error);
    EXPECT_GE(client.tcp, 0) << error;
    fds.push_back(client.tcp);
    Bytes greeting(wire::handshake.begin(), wire::handshake.end());
    greeting = greeting + frame(0x00, Bytes{1} + Bytes(name.begin(), name.end())) +
               frame(0x00, Bytes{2, 0} + Bytes(channel.begin(), channel.end()));
    EXPECT_TRUE(bench::sendAll(client.tcp, greeting.data(), greeting.size(),
                               bench::monotonicNanoseconds() + bench::setupTimeout));
    bool joined = false;
    EXPECT_TRUE(pumpUntil([&] {
      for (const Bytes& payload : readFrames(client)) {
        if (payload.size() >= 4 && payload[0] == 0 && payload[1] == 1)
          client.id = wire::readU16(&payload[2]);      // [Connect][done][PeerId][banner]
        if (payload.size() >= 6 && payload[0] == 2) {  // [2][1][created][L][name][ChannelId]
          client.channel = wire::readU16(&payload[payload.size() - 2]);
          joined = true;
        }
      }
      return joined;
    })) << name
        << " got no JoinChannel answer";
    return client;
  }

  // A UDP socket for the client, registered with `token`; returns the reply.
  Bytes registerUdp(TestClient& client, std::uint8_t token) {
    client.udp = udpSocket();
    Bytes registration{0x70, 0, 0, token};
    wire::writeU16(&registration[1], client.id);
    sendDatagram(client.udp, registration);
    return nextDatagram(client.udp);
  }

  int udpSocket() {
    std::string error;
    const int fd = bench::openUdpSocket("127.0.0.1", relay.port(), error);
    EXPECT_GE(fd, 0) << error;
    fds.push_back(fd);
    return fd;
  }

  // A UDP socket on another loopback address, connected to the forwarder.
  int udpSocketAt(const char* address) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    fds.push_back(fd);
    sockaddr_in local{}, forwarder{};
    local.sin_family = forwarder.sin_family = AF_INET;
    inet_pton(AF_INET, address, &local.sin_addr);
    forwarder.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    forwarder.sin_port = htons(static_cast<std::uint16_t>(relay.port()));
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&forwarder), sizeof forwarder), 0) << std::strerror(errno);
    return fd;
  }

  static void sendDatagram(int fd, const Bytes& datagram) {
    ASSERT_EQ(send(fd, datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
  }

  // The next datagram that arrives on `fd`, the forwarder running meanwhile; empty if none.
  Bytes nextDatagram(int fd) {
    Bytes datagram(65536);
    ssize_t got = -1;
    pumpUntil([&] {
      got = recv(fd, datagram.data(), datagram.size(), MSG_DONTWAIT);
      return got >= 0;
    });
    datagram.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return datagram;
  }

  static bool nothingWaits(int fd) {
    std::uint8_t byte = 0;
    return recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

  // The payloads of the whole messages received so far on the client's connection.
  static std::vector<Bytes> readFrames(TestClient& client) {
    std::uint8_t buffer[65536];
    for (ssize_t got; (got = recv(client.tcp, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
      client.stream.insert(client.stream.end(), buffer, buffer + got);
    std::vector<Bytes> payloads;
    std::size_t at = 0;
    while (const auto header = wire::readHeader(client.stream.data() + at, client.stream.size() - at)) {
      if (header->framedLength() > client.stream.size() - at)
        break;
      const auto begin = client.stream.begin() + static_cast<std::ptrdiff_t>(at + header->length);
      payloads.emplace_back(begin, begin + header->payloadSize);
      at += static_cast<std::size_t>(header->framedLength());
    }
    client.stream.erase(client.stream.begin(), client.stream.begin() + static_cast<std::ptrdiff_t>(at));
    return payloads;
  }

  static Bytes frame(std::uint8_t type, const Bytes& payload) {
    Bytes header(wire::maxHeaderLength);
    header.resize(wire::writeHeader(header.data(), type, static_cast<std::uint32_t>(payload.size())));
    return header + payload;
  }

  static Bytes u16(std::uint16_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
  }

  Forwarder relay{0, largeReceiveBuffer};
  std::vector<int> fds;
};

TEST_F(ForwarderOnLoopback, RegistersPortsAndRelaysDatagramsByteForByte) {
  TestClient a = join("a", "room"), b = join("b", "room"), c = join("c", "room"), d = join("d", "hall");
  ASSERT_EQ(a.channel, b.channel);
  ASSERT_NE(a.channel, d.channel);
  EXPECT_EQ(registerUdp(a, 0xAB), (Bytes{0xA0} + u16(a.id) + Bytes{0xAB}));
  for (TestClient* client : {&b, &c, &d})
    ASSERT_EQ(registerUdp(*client, 0x01).size(), 4u);
  // A registration repeated from the registered port is answered again.
  sendDatagram(a.udp, Bytes{0x7F} + u16(a.id) + Bytes{0xCD, 0xEF});
  EXPECT_EQ(nextDatagram(a.udp), (Bytes{0xA0} + u16(a.id) + Bytes{0xCD, 0xEF}));

  // Channel datagram: every other member of a's channel, none of d's, not a itself.
  sendDatagram(a.udp, Bytes{0x21} + u16(a.id) + Bytes{0x07} + u16(a.channel) + Bytes{0x10, 0x11});
  const Bytes relayed = Bytes{0x21, 0x07} + u16(a.channel) + u16(a.id) + Bytes{0x10, 0x11};
  EXPECT_EQ(nextDatagram(b.udp), relayed);
  EXPECT_EQ(nextDatagram(c.udp), relayed);
  // Peer datagram: the target only.
  sendDatagram(a.udp, Bytes{0x3C} + u16(a.id) + Bytes{0x07} + u16(a.channel) + u16(c.id) + Bytes{0x42});
  EXPECT_EQ(nextDatagram(c.udp), (Bytes{0x3C, 0x07} + u16(a.channel) + u16(a.id) + Bytes{0x42}));
  // A peer datagram to oneself comes back, as from the server; it also shows that d got nothing.
  sendDatagram(d.udp, Bytes{0x30} + u16(d.id) + Bytes{0x01} + u16(d.channel) + u16(d.id));
  EXPECT_EQ(nextDatagram(d.udp), (Bytes{0x30, 0x01} + u16(d.channel) + u16(d.id)));
  // a's channel datagram reached nobody else, b had no peer datagram: the next for each is a new one.
  sendDatagram(c.udp, Bytes{0x20} + u16(c.id) + Bytes{0x02} + u16(c.channel));
  const Bytes fence = Bytes{0x20, 0x02} + u16(c.channel) + u16(c.id);
  EXPECT_EQ(nextDatagram(a.udp), fence);
  EXPECT_EQ(nextDatagram(b.udp), fence);
  EXPECT_TRUE(nothingWaits(c.udp) && nothingWaits(d.udp));
}

// Each case sends a datagram the forwarder must drop, then a valid channel datagram from a (the
// fence): b gets the fence first, and nobody else anything, the spare socket included.
TEST_F(ForwarderOnLoopback, DropsDatagramsThatTheServerDrops) {
  TestClient a = join("a", "room"), b = join("b", "room"), c = join("c", "room"), d = join("d", "hall"),
             e = join("e", "hall");
  for (TestClient* client : {&a, &b, &d, &e})
    ASSERT_EQ(registerUdp(*client, 0x01).size(), 4u);
  const int spare = udpSocket();                   // a second port of the same address, never accepted
  c.udp = udpSocket();                             // c's socket, never registered: it receives nothing either
  const int elsewhere = udpSocketAt("127.0.0.2");  // another address than the clients' TCP one
  const Bytes toRoom = Bytes{0x07} + u16(a.channel) + Bytes{'x'};
  struct Drop {
    std::string name;
    int from;
    Bytes datagram;
  };
  const std::vector<Drop> drops = {
      {"a's datagram from a port a has not registered", spare, Bytes{0x20} + u16(a.id) + toRoom},
      {"a second registration of a from another port", spare, Bytes{0x70} + u16(a.id) + Bytes{1}},
      {"b's datagram from a's port", a.udp, Bytes{0x20} + u16(b.id) + toRoom},
      {"a registration for a peer that does not exist", spare, Bytes{0x70, 0x7F, 0x00, 1}},
      {"a first registration from another address than the peer's", elsewhere, Bytes{0x70} + u16(c.id) + Bytes{1}},
      {"a datagram from a client that has not registered", c.udp, Bytes{0x20} + u16(c.id) + toRoom},
      {"to a channel the sender is not in", d.udp, Bytes{0x20} + u16(d.id) + toRoom},
      {"peer datagram to a member of another channel", a.udp,
       Bytes{0x30} + u16(a.id) + Bytes{0x07} + u16(a.channel) + u16(d.id) + Bytes{'x'}},
      {"channel datagram too short", a.udp, Bytes{0x20} + u16(a.id) + Bytes{0x07, 0}},
  };
  for (const Drop& drop : drops) {
    sendDatagram(drop.from, drop.datagram);
    sendDatagram(a.udp, Bytes{0x20} + u16(a.id) + Bytes{0xFE} + u16(a.channel));
    const Bytes fence = Bytes{0x20, 0xFE} + u16(a.channel) + u16(a.id);
    ASSERT_EQ(nextDatagram(b.udp), fence) << drop.name;
    EXPECT_TRUE(nothingWaits(a.udp)) << drop.name;
    EXPECT_TRUE(nothingWaits(d.udp)) << drop.name;
    EXPECT_TRUE(nothingWaits(e.udp)) << drop.name;
    EXPECT_TRUE(nothingWaits(spare)) << drop.name;
    EXPECT_TRUE(nothingWaits(elsewhere)) << drop.name;
    EXPECT_TRUE(nothingWaits(c.udp)) << drop.name;
  }
  // a's first port is still the one in force.
  sendDatagram(a.udp, Bytes{0x20} + u16(a.id) + toRoom);
  EXPECT_EQ(nextDatagram(b.udp), (Bytes{0x20, 0x07} + u16(a.channel) + u16(a.id) + Bytes{'x'}));
}

// A sender's bytes that wait in the kernel, far more than 64 KiB, are taken with one receive and
// relayed byte for byte.
TEST_F(ForwarderOnLoopback, OneReceiveTakesAllTheKernelHolds) {
  TestClient a = join("a", "room"), b = join("b", "room");
  constexpr int messages = 60;
  constexpr std::size_t dataSize = 2000;  // 120 KiB in all
  Bytes sent, expected;
  for (int m = 0; m < messages; ++m) {
    const Bytes data(dataSize, static_cast<std::uint8_t>(m));
    sent = sent + frame(0x2B, Bytes{0x07} + u16(a.channel) + data);
    expected = expected + frame(0x2B, Bytes{0x07} + u16(a.channel) + u16(a.id) + data);
  }
  ASSERT_TRUE(bench::sendAll(a.tcp, sent.data(), sent.size(), bench::monotonicNanoseconds() + bench::setupTimeout));
  // Everything is in the forwarder's socket once nothing waits unacknowledged on a's side.
  const std::uint64_t deadline = bench::monotonicNanoseconds() + bench::setupTimeout;
  int unacknowledged = 1;
  while (ioctl(a.tcp, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 && bench::monotonicNanoseconds() < deadline)
    poll(nullptr, 0, 1);
  ASSERT_EQ(unacknowledged, 0) << "the kernel did not take 120 KiB for the forwarder";
  const std::uint64_t receivesBefore = relay.receiveCalls();
  Bytes got;
  std::uint8_t buffer[65536];
  EXPECT_TRUE(pumpUntil([&] {
    for (ssize_t n; (n = recv(b.tcp, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
      got.insert(got.end(), buffer, buffer + n);
    return got.size() >= expected.size();
  }));
  EXPECT_EQ(relay.receiveCalls() - receivesBefore, 1u);
  EXPECT_TRUE(got == expected) << got.size() << " bytes relayed of " << expected.size();
}

}  // namespace
}  // namespace forwarder
