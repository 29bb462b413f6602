#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ostavin/Wire.h>

#include "Bytes.h"
#include "LogLine.h"
#include "server/Server.h"

namespace ostavin::test {

// A real Server in this process, on a test clock, with no network: its peers are socket pairs, and
// the test holds the other end of each, so it sees every byte the server sends to a peer, at once
// and in order, and every log line, without a forked process or a timed wait. Peers are admitted
// through the real handshake and fed through the doors the loop uses after each receive; pass()
// runs one pass of the loop (what the clock has made due).
//
// With `seeOutput` false the peers get descriptors that take nothing (sends to them fail at once,
// as to a peer that has gone), for the fuzzers and the benchmark, which only drive the server.
class InProcessServer {
public:
  explicit InProcessServer(int peerCount = 0, const Settings& settings = {}, bool seeOutput = true);
  ~InProcessServer();
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  // A new connection from `address` that sends the handshake at once; returns its PeerId (its
  // Connect answer is read), or nothing when it was not admitted.
  std::optional<PeerId> connect(const sf::IpAddress& address = sf::IpAddress(127, 0, 0, 1));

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
  // The client's end of a peer's connection closes, as a dropped link or a closed program does;
  // the server notices in its next pass.
  void hangUp(PeerId id);
  // Every log line written since the last call.
  std::vector<LogLine> logLines();

  void advance(std::chrono::milliseconds by) { time.fetch_add(static_cast<std::uint32_t>(by.count())); }
  void pass() { server.runPass(); }

  std::atomic<std::uint32_t> time{0};  // the server's clock: stands still unless a test moves it

private:
  int logPipe[2] = {-1, -1};

public:
  Server server;

private:
  struct Far {
    int descriptor = -1;  // the test's end of the peer's socket pair
    Bytes unread;         // received, not yet cut into messages
    bool closed = false;
  };
  Far& far(PeerId id);
  void drain(Far& end);

  bool seeOutput;
  std::vector<Far> ends;  // by PeerId
  std::string logBuffer;
  std::vector<std::uint8_t> frame;
};

// The log goes nowhere: it is formatted all the same, which is what is exercised.
inline void silenceLog() { std::freopen("/dev/null", "w", stdout); }

}  // namespace ostavin::test
