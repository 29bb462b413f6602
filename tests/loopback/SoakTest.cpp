#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "ChannelOf.h"

namespace ostavin::test {
namespace {

using Clock = std::chrono::steady_clock;

long statusKilobytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0)
      return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Sends without waiting and reads whatever has arrived: a load client must never block the test.
void sendNow(TestClient& client, const Bytes& data) {
  ::send(client.fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}
std::size_t drain(TestClient& client) {
  std::uint8_t chunk[65536];
  std::size_t total = 0;
  for (ssize_t count; (count = ::recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
    total += static_cast<std::size_t>(count);
  return total;
}

// 128 peers in 16 channels of 8 and 16 silent pending connections; the peers chat, keep alive,
// reconnect and send garbage for a few seconds. Afterwards the server still serves a newcomer
// correctly and has not grown.
TEST(Soak, FullServerUnderMixedLoadStaysCorrectAndDoesNotGrow) {
  TestServer server(Settings{.heartbeatInterval = std::chrono::seconds(1)});
  const std::uint16_t port = server.port();
  constexpr int peerCount = 128;
  auto channelOf = [](int slot) { return "channel" + std::to_string(slot / 8); };
  auto join = [&](std::vector<TestClient>& peers, int slot) {
    peers[static_cast<std::size_t>(slot)] = TestClient::named(port, "peer" + std::to_string(slot));
    EXPECT_TRUE(peers[static_cast<std::size_t>(slot)].request(joinRequest(channelOf(slot))));
  };
  std::vector<TestClient> peers;
  for (int slot = 0; slot < peerCount; ++slot) {
    peers.emplace_back(TestClient::named(port, "peer" + std::to_string(slot)));
    ASSERT_TRUE(peers.back().request(joinRequest(channelOf(slot)))) << slot;
  }
  std::vector<TestClient> waiting;
  for (int i = 0; i < 16; ++i)
    waiting.emplace_back(port);

  std::mt19937 random(12345);
  std::size_t received = 0;
  auto runFor = [&](double seconds) {
    const Clock::time_point start = Clock::now();
    int round = 0;
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
      for (int slot = 0; slot < peerCount; ++slot) {
        TestClient& peer = peers[static_cast<std::size_t>(slot)];
        // Channel IDs follow creation order, which is slot order; no channel ever empties.
        sendNow(peer, framed(0x21, bytes({1}) + u16(slot / 8) + Bytes(32, static_cast<std::uint8_t>(round))));
        sendNow(peer, framed(0x31, bytes({1}) + u16(slot / 8) + u16(peer.id) + Bytes(16, 7)));
        if (round % 10 == 0)
          sendNow(peer, framed(0x90, {}));
      }
      if (round % 5 == 0) {
        int victim = static_cast<int>(random() % peerCount);
        if (random() % 2 == 0) {
          Bytes garbage(200 + random() % 3000);
          for (std::uint8_t& byte : garbage)
            byte = static_cast<std::uint8_t>(random());
          sendNow(peers[static_cast<std::size_t>(victim)], garbage);
        }
        peers[static_cast<std::size_t>(victim)].closeNow();
        join(peers, victim);
      }
      for (TestClient& peer : peers)
        received += drain(peer);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++round;
    }
  };

  runFor(1.0);  // warm-up: the allocator settles
  const long before = statusKilobytes(server.pid(), "VmRSS");
  runFor(4.0);
  const long after = statusKilobytes(server.pid(), "VmRSS");
  const long peak = statusKilobytes(server.pid(), "VmHWM");
  ::testing::Test::RecordProperty("server_rss_kib_before", static_cast<int>(before));
  ::testing::Test::RecordProperty("server_rss_kib_after", static_cast<int>(after));
  ::testing::Test::RecordProperty("server_peak_rss_kib", static_cast<int>(peak));
  std::printf("server RSS %ld KiB before, %ld KiB after the soak, peak %ld KiB\n", before, after, peak);
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(after - before, 2048) << "the server grew during the soak";
#endif  // AddressSanitizer keeps freed records in quarantine, so RSS says nothing there; it checks leaks instead
  EXPECT_GT(received, std::size_t{1} << 20) << "the load was relayed";

  peers[0].closeNow();
  ASSERT_TRUE(server.skipLogsUntil("0 | Peer peer0 disconnected", 3000));
  TestClient newcomer = TestClient::admitted(port);
  EXPECT_EQ(newcomer.id, 0);
  EXPECT_TRUE(respondsWith(newcomer, setNameRequest("newcomer"), nameDone("newcomer")));
  EXPECT_TRUE(respondsWith(newcomer, joinRequest("fresh"), joinCreated("fresh", 16)));
}

}  // namespace
}  // namespace ostavin::test
