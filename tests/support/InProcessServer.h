#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ostavin/Wire.h>

#include "Bytes.h"
#include "LogLine.h"
#include "server/Server.h"

namespace testing {
class AssertionResult;
}

namespace ostavin::test {

class InProcessServer;

// The test's end of one peer's socket pair.
struct PeerEnd {
  int descriptor = -1;  // -1 once the test closed it
  Bytes unread;         // received, not yet cut into messages or returned
  bool closed = false;  // the server closed its end
  int serverSide = -1;  // the server's end (the server owns and closes it)
};

// A client-like handle on one peer of an InProcessServer, with the calls of the loopback client.
// What it sends the server has taken (as far as it takes anything now) before send returns, and
// what the server sent is there at once: a receive never waits, and "nothing arrived" is exact.
// The handle is bound to its connection, not to its PeerId: a later peer under the same ID is
// another connection.
//
// Defined in InProcessClient.cpp (with the checks that report through GoogleTest), which the
// fuzzers do not build.
class InProcessClient {
public:
  void send(const Bytes& data);
  void sendMessage(std::uint8_t type, const Bytes& payload) { send(framed(type, payload)); }

  // The next complete message the server sent, or nothing.
  std::optional<Message> receive();
  std::optional<Message> receiveSkippingHeartbeats();
  // Raw bytes: up to `count` of what the server sent.
  Bytes receiveBytes(std::size_t count);
  // Exactly `count` bytes off its socket and no more, as a reader that takes only that much would
  // (what the server counts as taken), with passes in between that refill the socket from the
  // server's backlog; fewer when the server sends no more. Nothing may be waiting in `unread`.
  Bytes take(std::size_t count);
  // True when the server sent no byte at all and did not close the connection.
  bool receivesNothing();
  // True when the server closed the connection. Bytes that came before the close stay readable.
  bool closedByServer();
  std::size_t unreadBytes() const { return end->unread.size(); }

  // A request, and the message that came for it (heartbeats skipped).
  std::optional<Message> request(const Bytes& payload);
  void keepAlive() { sendMessage(0x90, {}); }
  // Closes the test's end; the server sees the close in its next pass, which runs at once.
  void closeNow();

  std::uint16_t id = 0;  // the PeerId of its Connect answer
  int fd() const { return end->descriptor; }

private:
  friend class InProcessServer;
  InProcessClient(InProcessServer& server, PeerId id, std::shared_ptr<PeerEnd> end)
      : id(number(id)), server(&server), end(std::move(end)) {}

  InProcessServer* server;
  std::shared_ptr<PeerEnd> end;
};

// A real Server in this process, on a test clock, with no network: its peers are socket pairs, and
// the test holds the other end of each, so it sees every byte the server sends to a peer, at once
// and in order, and every log line, without a forked process or a timed wait. The clock stands
// still unless the test moves it.
//
// Two ways in. Client handles (admitted, named) write to their end of the socket pair, and the
// server reads it in its own passes, as the loop reads a socket. The raw doors (receive, message,
// datagram) hand bytes to the entry points the loop uses after each receive, at once, for the
// fuzzers and the benchmark.
//
// With `seeOutput` false the peers get descriptors that take nothing (sends to them fail at once,
// as to a peer that has gone), for the fuzzers and the benchmark, which only drive the server.
//
// The UDP socket is not bound: datagrams go in through the datagram door, but what the server
// sends over UDP goes nowhere, so UDP behaviour is tested end to end.
class InProcessServer {
public:
  explicit InProcessServer(int peerCount = 0, const Settings& settings = {}, bool seeOutput = true);
  explicit InProcessServer(const Settings& settings) : InProcessServer(0, settings) {}
  ~InProcessServer();
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  // A new connection from `address` that sends the handshake at once; returns its PeerId (its
  // Connect answer is read), or nothing when it was not admitted.
  std::optional<PeerId> connect(const sf::IpAddress& address = sf::IpAddress(127, 0, 0, 1));
  // A handle on a connected peer. The next two fail the test when the server refuses.
  InProcessClient client(PeerId id);
  InProcessClient admitted(const sf::IpAddress& address = sf::IpAddress(127, 0, 0, 1));
  // admitted, then SetName with `name`, its response read.
  InProcessClient named(std::string_view name);

  // A revision-4 connection: the handshake and the Connect request with `key` (zeros: a new
  // session). What the server answered on it, and, when it took a session back whose connection
  // was still open, what that old connection got before it closed.
  struct Opening {
    std::optional<PeerId> id;            // the peer it became or took back; nothing when refused
    wire::SessionKey key{};              // from the answer
    std::vector<Message> answer;         // everything sent on the new connection so far
    bool closed = false;                 // the server closed the new connection
    std::vector<Message> oldConnection;  // what the replaced connection got at the end
    bool oldClosed = false;
  };
  Opening openRevision4(const wire::SessionKey& key = {}, const sf::IpAddress& address = sf::IpAddress(127, 0, 0, 1));
  // The acknowledged form: the Connect request carries what the client received of the session's
  // stream.
  Opening openAcknowledged(const wire::SessionKey& key = {}, std::uint64_t received = 0,
                           const sf::IpAddress& address = sf::IpAddress(127, 0, 0, 1));
  // The same, with `bytes` as everything the client sends before the server answers.
  Opening openRaw(const Bytes& bytes, const sf::IpAddress& address = sf::IpAddress(127, 0, 0, 1));

  void receive(PeerId id, const std::uint8_t* data, std::size_t size);
  // One framed message, with the shortest header for any payload size.
  void message(PeerId id, std::uint8_t type, std::string_view payload);
  void message(PeerId id, std::uint8_t type, const Bytes& payload) {
    message(id, type, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  }
  void datagram(const Bytes& bytes, std::uint16_t sourcePort,
                const sf::IpAddress& source = sf::IpAddress(127, 0, 0, 1));

  // Peer i named "p<i>", peers 0 and 1 in channel "a" (0), peers 1 and 2 in "b" (1, closed on leave).
  void populate();

  // Every message the server sent to `id` since the last call, in order; `closed` says whether the
  // server closed the connection.
  std::vector<Message> sent(PeerId id);
  std::vector<Message> sentSkippingHeartbeats(PeerId id);
  bool closed(PeerId id);
  // Shrinks the send buffer of the server's end of a peer's connection (widened to megabytes
  // otherwise), so that what the peer does not read soon waits in the server's backlog, as behind
  // a slow link. Right after the peer connected.
  void narrow(PeerId id, int sendBufferBytes);
  // The client's end of a peer's connection closes, as a dropped link or a closed program does;
  // the server notices in its next pass.
  void hangUp(PeerId id);

  // The log, as far as it is written: the next line or nothing, at once.
  std::optional<LogLine> nextLog();
  bool logsNothing() { return !nextLog(); }
  // Every line not read yet.
  std::vector<LogLine> logLines();
  // Checks that the next line has this colour and text (InProcessClient.cpp).
  ::testing::AssertionResult expectLog(LogColor color, std::string_view text);
  // Reads and drops lines up to the first with this text; false when none has it.
  bool skipLogsUntil(std::string_view text);

  // Moves the test clock on and lets the server do what that made due.
  void advance(std::chrono::milliseconds by);
  void pass() { server.runPass(); }
  // Passes until the server has read every byte the peers sent that it will read now (a peer held
  // back or out of request budget is not read), at least one: after it, everything the server does
  // without time passing is done.
  void settle();

  std::atomic<std::uint32_t> time{0};  // the server's clock: stands still unless a test moves it
  // How long the loop asked to sleep in its last pass; nothing: until something happens. The test
  // clock wakes it every few milliseconds all the same, so this is what shows when it would wake.
  std::optional<std::chrono::milliseconds> askedToSleep() const {
    const std::int64_t asked = askedWait.load();
    return asked < 0 ? std::nullopt : std::optional(std::chrono::milliseconds(asked));
  }
  // The send buffer of the server's end of the next revision-4 opening, in bytes (0: wide): a peer
  // whose socket takes little has a backlog soon.
  int nextSendBuffer = 0;

private:
  std::atomic<std::int64_t> askedWait{-1};
  int logPipe[2] = {-1, -1};

public:
  Server server;

private:
  friend class InProcessClient;
  PeerEnd& far(PeerId id);
  // Receives what waits for the test at `end`, without waiting.
  static void drain(PeerEnd& end);
  // Writes all of `data` at `end`, letting the server read whenever the socket is full; false when
  // the server closed the connection or stopped reading before it took everything.
  bool write(PeerEnd& end, const Bytes& data);
  // Bytes written at the test's ends that the server has not read yet (kernel accounting, so only
  // zero and its changes mean anything).
  std::size_t unreadByServer() const;
  // A whole message from the front of `end.unread`.
  static std::optional<Message> cut(PeerEnd& end);

  bool seeOutput;
  std::vector<std::shared_ptr<PeerEnd>> ends;  // by PeerId
  std::string logBuffer;
  std::vector<std::uint8_t> frame;
};

// The log goes nowhere: it is formatted all the same, which is what is exercised.
inline void silenceLog() { std::freopen("/dev/null", "w", stdout); }

}  // namespace ostavin::test
