// The forwarder is one file with its main; its rewrite is compiled here without the main.
#define OSTAVIN_FORWARDER_NO_MAIN
#include "../Forwarder.cpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace forwarder
