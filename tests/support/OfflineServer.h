#pragma once

#include <cstdio>
#include <cstring>
#include <string_view>

#include "server/Server.h"

namespace ostavin::test {

// A server without network: peers have unconnected sockets (every send fails and is dropped) and
// bytes are put into their receive buffers as a receive would, then cut and handled.
class OfflineServer {
public:
  explicit OfflineServer(int peerCount) {
    for (PeerId id = 0; id < peerCount; ++id) {
      server.peers.create(id);
      Peer& peer = server.peers.get(id);
      peer.id = id;
      peer.socket = new PeerSocket;
      peer.address = sf::IpAddress(127, 0, 0, 1);
    }
  }

  // As readPeerStream: what fits goes in; a full buffer ends the peer.
  void receive(PeerId id, const std::uint8_t* data, std::size_t size) {
    if (!server.peers.contains(id))
      return;
    Peer& peer = server.peers.get(id);
    std::uint32_t end = peer.bufferedOffset + peer.bufferedCount;
    std::size_t room = receiveBufferSize - end;
    if (room == 0) {
      server.disconnectPeer(id);
      return;
    }
    std::size_t taken = size < room ? size : room;
    std::memcpy(peer.receiveBuffer.data() + end, data, taken);
    server.cutMessages(id, static_cast<std::uint32_t>(taken));
    server.departOverflowedPeers();
  }

  void message(PeerId id, std::uint8_t type, std::string_view payload) {
    std::uint8_t frame[300] = {type, static_cast<std::uint8_t>(payload.size())};
    std::memcpy(frame + 2, payload.data(), payload.size());
    receive(id, frame, payload.size() + 2);
  }

  // Peer i named "p<i>", peers 0 and 1 in channel "a" (0), peers 1 and 2 in "b" (1, closed on leave).
  void populate() {
    const char* names[] = {"p0", "p1", "p2", "p3"};
    for (PeerId id = 0; id < 4 && server.peers.contains(id); ++id)
      message(id, 0x00, std::string("\x01") + names[id]);
    message(0, 0x00, std::string("\x02\x00", 2) + "a");
    message(1, 0x00, std::string("\x02\x00", 2) + "a");
    message(1, 0x00, std::string("\x02\x02", 2) + "b");
    message(2, 0x00, std::string("\x02\x00", 2) + "b");
  }

  Server server;
};

// The log goes nowhere: it is formatted all the same, which is what is exercised.
inline void silenceLog() { std::freopen("/dev/null", "w", stdout); }

} // namespace ostavin::test
