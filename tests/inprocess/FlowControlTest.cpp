#include <chrono>
#include <cstdint>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "Expect.h"
#include "InProcessServer.h"

namespace ostavin::test {
namespace {

using std::chrono::milliseconds;

// Behind a flooder it holds back, a reader whose pace dips now and then (24 KB a second for 2.5 s,
// then nothing for 2.5 s: 12 KB a second on average) runs up a debt in each dip that its fast
// spells pay off again while it stays congested: it is never dropped, where a debt kept until the
// backlog eases would drop it in the fourth dip. Once it stops reading for good it is dropped.
// What the reader took is close to exact here: the server's end of its socket pair, kept small,
// holds what it has not read.
TEST(FlowControl, AReaderThatCatchesUpAfterEachDipPaysItsDebtOff) {
  InProcessServer server(Settings{.heartbeatInterval = std::chrono::seconds(0)});
  InProcessClient flooder = server.named("flooder");
  InProcessClient reader = server.named("reader");
  ASSERT_TRUE(flooder.request(joinRequest("room")));
  ASSERT_TRUE(reader.request(joinRequest("room")));
  server.sent(PeerId{0});
  server.narrow(PeerId{1}, 4096);
  const int flooderQueue = 256 * 1024;
  ::setsockopt(flooder.fd(), SOL_SOCKET, SO_SNDBUF, &flooderQueue, sizeof flooderQueue);
  server.logLines();

  const Bytes message = framed(0x21, channelMessage(0, 0, Bytes(8000, 0xEE)));
  std::size_t at = 0;
  const auto topUp = [&] {  // the flooder keeps its socket full
    for (ssize_t sent; (sent = ::send(flooder.fd(), message.data() + at, message.size() - at, MSG_DONTWAIT)) > 0;)
      at = (at + static_cast<std::size_t>(sent)) % message.size();
  };
  for (int i = 0; i < 4; ++i) {
    topUp();
    server.settle();
  }

  for (int step = 0; step < 60; ++step) {  // half seconds
    topUp();
    server.settle();
    const std::size_t pace = step % 10 < 5 ? 12288 : 0;
    ASSERT_EQ(reader.take(pace).size(), pace) << "the backlog ran dry";
    server.advance(milliseconds(500));
    ASSERT_TRUE(server.logsNothing()) << "at " << step / 2.0 << " s";
  }
  bool dropped = false;
  for (int step = 0; step < 20 && !dropped; ++step) {
    topUp();
    server.advance(milliseconds(500));
    dropped = server.skipLogsUntil("1 | Peer reader disconnected");
  }
  EXPECT_TRUE(dropped) << "a reader that stopped";
}

}  // namespace
}  // namespace ostavin::test
