#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "Expect.h"
#include "TestClient.h"
#include "TestServer.h"
#include "server/Server.h"

// Counts the heap allocations made on the server's thread while `measuring` is set.
namespace {
thread_local bool onServerThread = false;
std::atomic<bool> measuring{false};
std::atomic<long> serverAllocations{0};

void* allocate(std::size_t size) {
  if (onServerThread && measuring.load(std::memory_order_relaxed))
    serverAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size))
    return memory;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace ostavin::test {
namespace {

// The server runs its loop on a thread of this process, so that its allocations can be counted.
class EmbeddedServer {
public:
  EmbeddedServer() {
    port = freePort();
    server.bindPort(port);
    loop = std::thread([this] {
      onServerThread = true;
      while (!stop.load())
        server.runPass();
    });
  }
  ~EmbeddedServer() {
    stop = true;
    loop.join();
  }

  // A one-second heartbeat bounds each wait, so the loop notices `stop` soon.
  Server server{Settings{.logEnabled = false, .heartbeatInterval = std::chrono::seconds(1)}};
  std::uint16_t port = 0;

private:
  std::atomic<bool> stop{false};
  std::thread loop;
};

Bytes channelMessage(int size) { return bytes({1}) + u16(0) + Bytes(static_cast<std::size_t>(size), 0x5A); }

TEST(RelayAllocations, RelayingABurstOverTcpAndUdpAllocatesNothing) {
  EmbeddedServer embedded;
  const std::uint16_t port = embedded.port;
  std::vector<TestClient> clients;
  std::vector<std::unique_ptr<UdpClient>> udp;
  for (int id = 0; id < 4; ++id) {
    clients.push_back(TestClient::named(port, "peer" + std::to_string(id)));
    ASSERT_TRUE(clients.back().request(joinRequest("room")));
    udp.push_back(std::make_unique<UdpClient>());
    udp.back()->sendTo(port, bytes({0x70}) + u16(id));
    ASSERT_TRUE(udp.back()->receive());
  }
  for (int id = 0; id < 4; ++id)
    while (clients[static_cast<std::size_t>(id)].receive(100)) {
    }  // MemberUpdates of the set-up

  constexpr int rounds = 200;
  measuring = true;
  for (int round = 0; round < rounds; ++round) {
    int sender = round % 4;
    int target = (round + 1) % 4;
    TestClient& from = clients[static_cast<std::size_t>(sender)];
    from.sendMessage(0x20, channelMessage(round % 300));
    from.sendMessage(0x30, bytes({2}) + u16(0) + u16(target) + Bytes(static_cast<std::size_t>(round), 1));
    from.keepAlive();
    udp[static_cast<std::size_t>(sender)]->sendTo(port, bytes({0x20}) + u16(sender) + bytes({3, 0, 0}) + text("dgram"));
    udp[static_cast<std::size_t>(sender)]->sendTo(port, bytes({0x30}) + u16(sender) + bytes({3, 0, 0}) + u16(target));
    // Everything of this round is delivered before the next, so the whole burst is measured.
    for (int receiver = 0; receiver < 4; ++receiver) {
      if (receiver == sender)
        continue;
      ASSERT_TRUE(clients[static_cast<std::size_t>(receiver)].receiveSkippingHeartbeats()) << round;
      ASSERT_TRUE(udp[static_cast<std::size_t>(receiver)]->receive()) << round;
    }
    ASSERT_TRUE(clients[static_cast<std::size_t>(target)].receiveSkippingHeartbeats()) << round;
    ASSERT_TRUE(udp[static_cast<std::size_t>(target)]->receive()) << round;
  }
  measuring = false;
  EXPECT_EQ(serverAllocations.load(), 0) << "allocations on the server thread while relaying";
}

// Bursts that take the server's new ways: a sender's burst larger than one receive (read again in
// the same pass), long data copied or left in the receive buffer, two senders relayed to the same
// receivers in one pass, and datagrams waiting several at a time (one receive call for them, one
// send call for all their copies).
TEST(RelayAllocations, BurstsLargerThanAReceiveAndDatagramBatchesAllocateNothing) {
  EmbeddedServer embedded;
  const std::uint16_t port = embedded.port;
  constexpr int peers = 4;
  std::vector<TestClient> clients;
  std::vector<std::unique_ptr<UdpClient>> udp;
  for (int id = 0; id < peers; ++id) {
    clients.push_back(TestClient::named(port, "peer" + std::to_string(id)));
    ASSERT_TRUE(clients.back().request(joinRequest("room")));
    udp.push_back(std::make_unique<UdpClient>());
    udp.back()->sendTo(port, bytes({0x70}) + u16(id));
    ASSERT_TRUE(udp.back()->receive());
  }
  for (TestClient& client : clients)
    while (client.receive(100)) {
    }  // MemberUpdates of the set-up

  // About 90 KiB in one write: more than one receive takes, every message kind and size.
  Bytes burst;
  int burstMessages = 0;
  for (int i = 0; i < 48; ++i, ++burstMessages)
    burst = burst + framed(0x20, channelMessage(i * 7));
  for (int size : {9000, 16384, 30000, 12000})
    burst = burst + framed(0x20, channelMessage(size)), ++burstMessages;
  for (int i = 0; i < 16; ++i, ++burstMessages)
    burst = burst + framed(0x21, channelMessage(100));
  constexpr int datagramsEach = 8;

  auto round = [&](int round) {
    const int sender = round % peers;
    const int other = (round + 1) % peers;
    clients[static_cast<std::size_t>(sender)].send(burst);
    clients[static_cast<std::size_t>(other)].sendMessage(0x20, channelMessage(64));
    for (TestClient& client : clients)
      client.keepAlive();
    for (int i = 0; i < datagramsEach; ++i)
      for (int from = 0; from < peers; ++from)
        udp[static_cast<std::size_t>(from)]->sendTo(port, bytes({0x20}) + u16(from) + bytes({3, 0, 0}) + text("dgram"));
    for (int receiver = 0; receiver < peers; ++receiver) {
      const int expected = (receiver == sender ? 0 : burstMessages) + (receiver == other ? 0 : 1);
      for (int i = 0; i < expected; ++i)
        if (!clients[static_cast<std::size_t>(receiver)].receiveSkippingHeartbeats())
          return false;
      for (int i = 0; i < datagramsEach * (peers - 1); ++i)
        if (!udp[static_cast<std::size_t>(receiver)]->receive())
          return false;
    }
    return true;
  };
  // The first rounds size what is kept from round to round (the loop's lists, a backlog that a
  // receiver needed once): storage that is reused, not allocated per message.
  for (int warmUp = 0; warmUp < peers; ++warmUp)
    ASSERT_TRUE(round(warmUp)) << "warm-up " << warmUp;
  constexpr int rounds = 40;
  serverAllocations = 0;
  measuring = true;
  for (int r = 0; r < rounds; ++r)
    ASSERT_TRUE(round(r)) << r;
  measuring = false;
  EXPECT_EQ(serverAllocations.load(), 0) << "allocations on the server thread while relaying";
}

}  // namespace
}  // namespace ostavin::test
