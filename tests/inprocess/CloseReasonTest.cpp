#include <chrono>
#include <cstdint>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "Expect.h"
#include "InProcessServer.h"

namespace ostavin::test {
namespace {

// A revision-4 reader that holds a flooder back while taking 8 KB a second is dropped as a slow
// receiver, and told so: behind the whole messages its socket took, the reason, then the close.
// The reason gets there only if the socket takes it at once: the reader takes its socket's bytes
// in whole pieces (4032 bytes, as the server's end, kept small, queues them), so that at the drop
// one is free and the server has not refilled it yet. Messages of 1008 bytes fill the pieces
// exactly; those of 1000 bytes do not, so the backlog's sends stop in the middle of messages and
// the drop must keep the rest of the one the socket took part of.
class CloseReasonAfterData : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CloseReasonAfterData, ASlowReceiverIsToldWhyBehindWholeMessages) {
  InProcessServer server(Settings{.heartbeatInterval = std::chrono::seconds(0)});
  InProcessClient flooder = server.named("flooder");
  const InProcessServer::Opening opening = server.openRevision4();
  ASSERT_TRUE(opening.id);
  InProcessClient reader = server.client(*opening.id);
  ASSERT_TRUE(flooder.request(joinRequest("room")));
  ASSERT_TRUE(reader.request(setNameRequest("reader")));
  ASSERT_TRUE(reader.request(joinRequest("room")));
  server.sent(PeerId{0});
  server.narrow(*opening.id, 4096);
  const Bytes message = framed(0x21, channelMessage(0, 0, Bytes(GetParam(), 0xEE)));
  const Message relayedMessage{0x21, relayed(0, 0, 0, Bytes(GetParam(), 0xEE))};
  // One message a pass until the reader's socket is full: its backlog starts on a message's end.
  for (int i = 0; i < 30; ++i) {
    ::send(flooder.fd(), message.data(), message.size(), MSG_DONTWAIT);
    server.settle();
  }
  std::size_t at = 0;
  Bytes taken;
  bool dropped = false;
  for (int step = 0; step < 40 && !dropped; ++step) {  // half seconds
    for (ssize_t sent; (sent = ::send(flooder.fd(), message.data() + at, message.size() - at, MSG_DONTWAIT)) > 0;)
      at = (at + static_cast<std::size_t>(sent)) % message.size();
    server.settle();
    const Bytes piece = reader.take(4032);
    ASSERT_EQ(piece.size(), 4032u);
    taken.insert(taken.end(), piece.begin(), piece.end());
    server.advance(std::chrono::milliseconds(500));
    dropped = server.skipLogsUntil("1 | Peer reader disconnected");
  }
  ASSERT_TRUE(dropped);
  const Bytes rest = reader.receiveBytes(1 << 24);
  taken.insert(taken.end(), rest.begin(), rest.end());
  EXPECT_TRUE(reader.closedByServer());

  std::size_t whole = 0;
  for (std::size_t offset = 0; offset < taken.size();) {
    const std::optional<wire::Header> header = wire::readHeader(taken.data() + offset, taken.size() - offset);
    ASSERT_TRUE(header && offset + header->framedLength() <= taken.size()) << "a message cut short at " << offset;
    const auto payload = taken.begin() + static_cast<std::ptrdiff_t>(offset + header->length);
    const Message next{header->type, Bytes(payload, payload + header->payloadSize)};
    offset += header->framedLength();
    if (offset == taken.size()) {
      EXPECT_EQ(next, (Message{0xC0, bytes({3}) + text("Slow receiver")})) << "after " << whole << " messages";
    } else {
      ASSERT_EQ(next, relayedMessage) << "message " << whole;
      ++whole;
    }
  }
  EXPECT_GT(whole, 30u);
}

INSTANTIATE_TEST_SUITE_P(CloseReason, CloseReasonAfterData, ::testing::Values(999, 991));

}  // namespace
}  // namespace ostavin::test
