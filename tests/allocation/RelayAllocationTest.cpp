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

}  // namespace
}  // namespace ostavin::test
