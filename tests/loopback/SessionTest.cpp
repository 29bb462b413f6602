#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <ostavin/Wire.h>

#include "ChannelOf.h"
#include "log/LogColor.h"

// Revision 4 end to end, where it needs real sockets: UDP bound to a session key, and the shutdown
// on a signal.
namespace ostavin::test {
namespace {

// A revision-4 client: the handshake and a Connect request for a new session; its key from the
// answer.
struct Revision4Client {
  TestClient tcp;
  Bytes key;

  // `receiveBuffer`: the socket's receive buffer, set before it connects (0: the kernel's).
  explicit Revision4Client(std::uint16_t port, int receiveBuffer = 0) : tcp(port, receiveBuffer) {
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

// Everything a connection gets until the server ends it: the bytes, and whether it ended with a
// FIN (not a reset, nor the time bound). `pause` between receives of at most `chunk` bytes makes a
// slow reader.
struct Stream {
  Bytes bytes;
  bool fin = false;
};
Stream readToTheEnd(int fd, std::size_t chunk, std::chrono::milliseconds pause, std::chrono::milliseconds bound) {
  Stream stream;
  const auto end = std::chrono::steady_clock::now() + bound;
  std::vector<std::uint8_t> buffer(chunk);
  while (std::chrono::steady_clock::now() < end) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0)
      continue;
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got == 0) {
      stream.fin = true;
      break;
    }
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR)
        continue;
      ADD_FAILURE() << "errno " << errno;
      break;  // a reset
    }
    stream.bytes.insert(stream.bytes.end(), buffer.begin(), buffer.begin() + got);
    std::this_thread::sleep_for(pause);
  }
  return stream;
}

// The relayed messages of a stream must be numbers 0, 1, 2 ... each whole; after them at most a
// Closing. Returns how many there were, and whether the Closing "Shutting down" came last.
struct Tally {
  std::size_t relayed = 0;
  bool shuttingDownLast = false;
  bool whole = true;
};
Tally tally(const Bytes& stream) {
  Tally result;
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::optional<wire::Header> header = wire::readHeader(stream.data() + at, stream.size() - at);
    if (!header || at + header->framedLength() > stream.size()) {
      result.whole = false;  // cut in half
      return result;
    }
    const std::uint8_t* payload = stream.data() + at + header->length;
    if (header->type == 0x21) {
      EXPECT_FALSE(result.shuttingDownLast) << "nothing after the Closing";
      EXPECT_EQ(wire::readU32(payload + 5), result.relayed) << "in order, none missing";
      ++result.relayed;
    } else if (header->type == 0xC0) {
      result.shuttingDownLast = Bytes(payload, payload + header->payloadSize) == bytes({7}) + text("Shutting down");
    }
    at += header->framedLength();
  }
  return result;
}

// A stop request while the relay is busy: the sender is cut off at once, a fast and a slow reader
// get every message relayed to them, whole and in order, then "Shutting down", then the FIN; a
// reader that is stuck keeps the server (on its clock) until the deadline, and finds whole
// messages and a FIN when it reads at last. The server exits 0.
TEST(Shutdown, BusyReadersGetWholeMessagesThenTheReasonThenAFin) {
  TestServer server({}, TestClock{});
  std::vector<Revision4Client> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back(server.port(), i == 2 ? 4096 : 0);  // the stuck one's kernel holds little
    ASSERT_TRUE(readers.back().tcp.request(setNameRequest("reader" + std::to_string(i))));
  }
  TestClient sender = TestClient::named(server.port(), "sender");
  ASSERT_TRUE(sender.request(joinRequest("room")));
  for (Revision4Client& reader : readers) {
    ASSERT_TRUE(reader.tcp.request(joinRequest("room")));
    ASSERT_TRUE(sender.receive()) << "MemberUpdate";
    for (Revision4Client& earlier : readers) {
      if (&earlier == &reader)
        break;
      ASSERT_TRUE(earlier.tcp.receive()) << "MemberUpdate";
    }
  }
  Revision4Client& fast = readers[0];
  Revision4Client& slow = readers[1];
  Revision4Client& stuck = readers[2];
  server.logsWithin(50);

  std::thread sending([&] {
    for (std::uint32_t i = 0; i < 600; ++i) {
      Bytes number(4);
      wire::writeU32(number.data(), i);
      sender.sendMessage(0x21, bytes({7}) + u16(0) + number + Bytes(996, 0x55));
    }
  });
  std::optional<Stream> fastStream, slowStream;
  std::thread fastReading(
      [&] { fastStream = readToTheEnd(fast.tcp.fd, 65536, std::chrono::milliseconds(0), std::chrono::seconds(20)); });
  std::thread slowReading(
      [&] { slowStream = readToTheEnd(slow.tcp.fd, 4096, std::chrono::milliseconds(5), std::chrono::seconds(20)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.signal(SIGTERM);
  sending.join();
  fastReading.join();
  slowReading.join();
  EXPECT_EQ(server.waitForExit(200), -1) << "the stuck reader holds the server until its deadline";
  server.advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(server.waitForExit(5000), 0);
  const Stream stuckStream = readToTheEnd(stuck.tcp.fd, 65536, std::chrono::milliseconds(0), std::chrono::seconds(10));
  const Stream senderStream = readToTheEnd(sender.fd, 65536, std::chrono::milliseconds(0), std::chrono::seconds(2));

  ASSERT_TRUE(fastStream && slowStream);
  const Tally fastTally = tally(fastStream->bytes);
  const Tally slowTally = tally(slowStream->bytes);
  const Tally stuckTally = tally(stuckStream.bytes);
  EXPECT_GT(fastTally.relayed, 0u);
  EXPECT_TRUE(fastTally.whole && fastTally.shuttingDownLast && fastStream->fin);
  EXPECT_TRUE(slowTally.whole && slowTally.shuttingDownLast && slowStream->fin);
  EXPECT_TRUE(stuckTally.whole) << stuckTally.relayed << " messages";
  EXPECT_TRUE(stuckStream.fin) << stuckTally.relayed << " messages, " << stuckStream.bytes.size() << " bytes";
  EXPECT_TRUE(senderStream.fin);
  EXPECT_TRUE(server.skipLogsUntil("Shutting down"));
}

// A send that fails with a reset marks the connection broken: the session waits its grace period
// and is taken back, however the receive that follows reads.
TEST(Session, AResetDuringASendLeavesTheSessionWaiting) {
  TestServer server;
  Revision4Client ann(server.port());
  ann.tcp.sendMessage(0x00, setNameRequest("ann"));
  ASSERT_TRUE(ann.tcp.receive());
  ASSERT_TRUE(ann.tcp.request(joinRequest("room")));
  TestClient bob = TestClient::named(server.port(), "bob");
  ASSERT_TRUE(bob.request(joinRequest("room")));
  server.logsWithin(100);
  const linger reset{1, 0};
  ::setsockopt(ann.tcp.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ann.tcp.closeNow();
  for (int i = 0; i < 20; ++i)
    bob.sendMessage(0x21, bytes({7}) + u16(0) + Bytes(1000, 0x55));
  EXPECT_TRUE(server.skipLogsUntil("0 | Peer ann lost its connection, session kept for 10 s"));
  EXPECT_TRUE(bob.receivesNothing(100)) << "no departure";
  TestClient again(server.port());
  again.send(Bytes(wire::handshakeRevision4.begin(), wire::handshakeRevision4.end()) + bytes({0x00, 17, 0x00}) +
             ann.key);
  std::optional<Message> answer = again.receive();
  ASSERT_TRUE(answer && answer->payload.size() >= 2);
  EXPECT_EQ(answer->payload[1], 2) << "taken back";
}

}  // namespace
}  // namespace ostavin::test
