#include <csignal>
#include <optional>

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <ostavin/Wire.h>

#include "ChannelOf.h"

// Revision 4 end to end, where it needs real sockets: UDP bound to a session key, and the shutdown
// on a signal.
namespace ostavin::test {
namespace {

// A revision-4 client: the handshake and a Connect request for a new session; its key from the
// answer.
struct Revision4Client {
  TestClient tcp;
  Bytes key;

  explicit Revision4Client(std::uint16_t port) : tcp(port) {
    tcp.send(Bytes(wire::handshakeRevision4.begin(), wire::handshakeRevision4.end()) + bytes({0x00, 17, 0x00}) +
             Bytes(16, 0));
    std::optional<Message> answer = tcp.receive();
    EXPECT_TRUE(answer && answer->payload.size() >= 20 && answer->payload[1] == 1) << "a new session";
    if (answer && answer->payload.size() >= 20) {
      tcp.id = static_cast<std::uint16_t>(answer->payload[2] | (answer->payload[3] << 8));
      key.assign(answer->payload.begin() + 4, answer->payload.begin() + 20);
    }
  }
};

// Behind the same address as the player, nobody without its key can register its UDP; with the key
// the player's UDP follows a NAT that gave it a new port. Another address is refused as ever.
TEST(UdpSession, ARevision4RegistrationNeedsTheKeyAndMayMoveToANewPort) {
  TestServer server;
  Revision4Client ann(server.port());
  ann.tcp.sendMessage(0x00, setNameRequest("ann"));
  ASSERT_TRUE(ann.tcp.receive());
  ASSERT_TRUE(ann.tcp.request(joinRequest("room")));
  TestClient bob = TestClient::named(server.port(), "bob");
  ASSERT_TRUE(bob.request(joinRequest("room")));
  UdpClient bobUdp;
  bobUdp.sendTo(server.port(), bytes({0x70}) + u16(bob.id));
  ASSERT_TRUE(bobUdp.receive());

  const Bytes wrongKey(16, 0x01);
  UdpClient hijacker;
  hijacker.sendTo(server.port(), bytes({0x70}) + u16(ann.tcp.id) + text("token"));
  hijacker.sendTo(server.port(), bytes({0x70}) + u16(ann.tcp.id) + wrongKey + text("token"));
  EXPECT_TRUE(hijacker.receivesNothing(200)) << "no key, no registration";
  UdpClient elsewhere("127.0.0.2");
  elsewhere.sendTo(server.port(), bytes({0x70}) + u16(ann.tcp.id) + ann.key);
  EXPECT_TRUE(elsewhere.receivesNothing(200)) << "not the address of its connection";

  UdpClient first;
  first.sendTo(server.port(), bytes({0x71}) + u16(ann.tcp.id) + ann.key + text("t1"));
  std::optional<Bytes> reply = first.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(hex(*reply), hex(bytes({0xA0}) + u16(ann.tcp.id) + ann.key + text("t1")));
  UdpClient rebound;
  rebound.sendTo(server.port(), bytes({0x70}) + u16(ann.tcp.id) + ann.key + text("t2"));
  reply = rebound.receive();
  ASSERT_TRUE(reply) << "a new port of the same address, with the key";
  EXPECT_EQ(hex(*reply), hex(bytes({0xA0}) + u16(ann.tcp.id) + ann.key + text("t2")));

  bobUdp.sendTo(server.port(), bytes({0x21}) + u16(bob.id) + bytes({7, 0, 0}) + text("pos"));
  reply = rebound.receive();
  ASSERT_TRUE(reply) << "datagrams follow the port";
  EXPECT_EQ(hex(*reply), hex(bytes({0x21, 7, 0, 0}) + u16(bob.id) + text("pos")));
  EXPECT_TRUE(first.receivesNothing(100));
  EXPECT_TRUE(hijacker.receivesNothing(0));
}

// A stop request: every revision-4 peer is told, every connection ends with a FIN (not a reset),
// and the server exits 0 within a second.
TEST(Shutdown, ASignalToStopTellsRevision4PeersAndEndsEveryConnectionWithAFin) {
  for (int signal : {SIGTERM, SIGINT}) {
    TestServer server;
    Revision4Client ann(server.port());
    TestClient bob = TestClient::admitted(server.port());
    server.logsWithin(100);
    server.signal(signal);
    std::optional<Message> reason = ann.tcp.receive();
    ASSERT_TRUE(reason) << signal;
    EXPECT_EQ(*reason, (Message{0xC0, bytes({7}) + text("Shutting down")})) << signal;
    for (TestClient* client : {&ann.tcp, &bob}) {
      pollfd ready{client->fd, POLLIN, 0};
      ASSERT_EQ(::poll(&ready, 1, 1000), 1) << "the connection ends";
      std::uint8_t byte = 0;
      const ssize_t got = ::recv(client->fd, &byte, 1, MSG_DONTWAIT);
      EXPECT_EQ(got, 0) << "a FIN, not a reset (errno " << errno << ")";
      ::shutdown(client->fd, SHUT_WR);
    }
    EXPECT_EQ(server.waitForExit(1000), 0) << signal;
    EXPECT_TRUE(server.expectLog(LogColor::LightRed, "Shutting down")) << signal;
  }
}

}  // namespace
}  // namespace ostavin::test
