#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <ostavin/Wire.h>

#include "server/Server.h"

namespace ostavin::test {

// A server without network, fed through the doors the loop uses after each receive: peers are
// admitted through the real handshake on connections without a socket (every send to them fails
// and is dropped), and their bytes are handed over as receives would bring them.
class OfflineServer {
public:
  explicit OfflineServer(int peerCount, const Settings& settings = {}) : server(settings, Clock::manual(time)) {
    for (int i = 0; i < peerCount; ++i)
      connect();
  }

  // A new connection from 127.0.0.1 that sends the handshake at once.
  void connect() {
    std::uint16_t slot = server.adoptConnection(Connection(sf::IpAddress(127, 0, 0, 1)));
    server.takeHandshakeBytes(slot, wire::handshake);
  }

  void receive(PeerId id, const std::uint8_t* data, std::size_t size) { server.takePeerBytes(id, {data, size}); }

  // One framed message, with the shortest header for any payload size.
  void message(PeerId id, std::uint8_t type, std::string_view payload) {
    frame.resize(wire::maxHeaderLength + payload.size());
    std::size_t header = wire::writeHeader(frame.data(), type, static_cast<std::uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), frame.begin() + static_cast<std::ptrdiff_t>(header));
    receive(id, frame.data(), header + payload.size());
  }

  // Peer i named "p<i>", peers 0 and 1 in channel "a" (0), peers 1 and 2 in "b" (1, closed on leave).
  void populate() {
    const char* names[] = {"p0", "p1", "p2", "p3"};
    for (PeerId id = 0; id < 4 && server.registry().hasPeer(id); ++id)
      message(id, 0x00, std::string("\x01") + names[id]);
    message(0, 0x00, std::string("\x02\x00", 2) + "a");
    message(1, 0x00, std::string("\x02\x00", 2) + "a");
    message(1, 0x00, std::string("\x02\x02", 2) + "b");
    message(2, 0x00, std::string("\x02\x00", 2) + "b");
  }

  std::atomic<std::uint32_t> time{0};  // the server's clock: stands still unless a test moves it
  Server server;

private:
  std::vector<std::uint8_t> frame;
};

// The log goes nowhere: it is formatted all the same, which is what is exercised.
inline void silenceLog() { std::freopen("/dev/null", "w", stdout); }

}  // namespace ostavin::test
