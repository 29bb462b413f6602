#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <SFML/Network.hpp>
#include <SFML/System/Clock.hpp>

#include "log/Log.h"
#include "protocol/DatagramSocket.h"
#include "protocol/OutgoingMessage.h"
#include "registry/Channel.h"
#include "registry/Peer.h"
#include "registry/SlotTable.h"
#include "server/Constants.h"
#include "server/PendingConnection.h"

namespace ostavin {

// Channel names looked up by their exact bytes, with string_view keys and no temporary strings.
struct ChannelNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
using ChannelNameIndex = std::unordered_map<std::string, ChannelId, ChannelNameHash, std::equal_to<>>;

// The whole server: settings, sockets, clocks, buffers and tables. One instance runs on one thread.
// The operations are defined in the file of the concern they belong to (admission, framing,
// relay, departure, each request...).
class Server {
public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `port` and runs the main loop; does not return while `running` is true.
  void start(std::uint16_t port);
  // The two halves of start, for embedding the loop in tests: bind (retrying while the port is
  // taken) and announce; then one pass of the main loop.
  void bindPort(std::uint16_t port);
  void runPass();

  // Build number, operating system and processor the server was built for.
  const std::string buildVersion = std::string("7 (") + "Linux" + "/" + "ARMv6" + ")";
  bool running = false;                    // the main loop runs while true; nothing clears it
  OutgoingMessage outgoing;                // where every message of the server's own is composed
  std::array<std::uint8_t, udpBufferSize> udpBuffer{};  // one datagram, rewritten in place
  ChannelNameIndex channelsByName;         // live channels by exact name
  sf::TcpListener listener;
  DatagramSocket udpSocket;                // same port number as the listener
  sf::SocketSelector selector;             // listener, UDP socket, pending and peer sockets
  sf::Clock passClock;                     // restarted at every heartbeat step
  sf::Clock uptimeClock;                   // never restarted; activity times are its readings

  // Settings: fixed for the life of the server; tests construct servers with other values.
  std::uint16_t maxPending = 16;           // pending-connection slots 0-15
  std::uint16_t maxPeers = 128;            // PeerIds 0-127
  std::uint16_t maxChannels = 32;          // ChannelIds 0-31: at most 32 channels at once
  std::uint16_t maxChannelsPerPeer = 4;    // a peer in this many channels may create no other
  bool channelListEnabled = true;          // false: ChannelList requests are ignored
  bool logEnabled = true;                  // false: nothing is written to standard output
  bool passMasterOnLeave = true;           // a leaving master hands over to the longest member
  std::uint8_t heartbeatInterval = 3;      // seconds between heartbeat checks; 0 switches them off
  // Uptime at start-up in milliseconds; lets tests run a server as if it had been up for months.
  std::int64_t uptimeOrigin = 0;

  const std::string banner = "Ostavin server build " + buildVersion;
  SlotTable<PendingConnection> pending;    // by pending slot number
  SlotTable<Peer> peers;                   // by PeerId
  SlotTable<Channel> channels;             // by ChannelId

  // Uptime in whole milliseconds, 64-bit: no overflow and no lost precision over any uptime.
  std::int64_t uptime() const;

  // Writes one log line when logging is on. Parts are server text, numbers, or ClientText.
  template <typename... Parts>
  void log(LogColor color, const Parts&... parts) {
    if (!logEnabled)
      return;
    logText.clear();
    (appendLogPart(logText, parts), ...);
    writeLogLine(color, logText);
  }

  // Main loop steps.
  void acceptConnection();
  void readHandshake(std::uint16_t slot);
  void admit(std::uint16_t slot);
  void removePending(std::uint16_t slot);
  void readPeerStream(PeerId id);
  // The parts of the steps after their receive: `received` new bytes have been put behind the
  // buffered ones (of the peer, of the handshake, in udpBuffer).
  void cutMessages(PeerId id, std::uint32_t received);
  void takeHandshakeBytes(std::uint16_t slot, std::uint32_t received);
  void handleDatagram(std::size_t length, const sf::IpAddress& source, std::uint16_t sourcePort);
  void readUdpDatagram();
  void heartbeatStep();

  // Requests and relay, for one complete message whose payload lies in the sender's buffer.
  void handleMessage(PeerId sender, std::uint8_t type, const std::uint8_t* payload, std::uint32_t size);
  void handleSetName(PeerId sender, const std::uint8_t* payload, std::uint32_t size);
  void handleJoinChannel(PeerId sender, const std::uint8_t* payload, std::uint32_t size);
  void handleLeaveChannel(PeerId sender, const std::uint8_t* payload, std::uint32_t size);
  void handleChannelList(PeerId sender, const std::uint8_t* payload, std::uint32_t size);
  void relayChannelMessage(PeerId sender, std::uint8_t type, const std::uint8_t* payload, std::uint32_t size);
  void relayPeerMessage(PeerId sender, std::uint8_t type, const std::uint8_t* payload, std::uint32_t size);
  void sendRefusal(std::uint8_t code, PeerId to, std::string_view subject, std::string_view text,
                   std::string_view textEnd = {});
  void logTooShort(std::string_view text, PeerId sender, const std::uint8_t* payload);

  // Departure.
  void disconnectPeer(PeerId id);
  void removeFromChannel(ChannelId channelId, PeerId peerId);
  void destroyChannel(ChannelId channelId);

  // Output to peers. Every byte for a receiver goes through these, in order: relayed parts wait in
  // the receiver's outbox until the end of the receive (flushOutboxes), anything else is sent at
  // once behind them; what a socket does not take waits in its backlog.
  void sendToPeer(Peer& peer, const iovec* parts, int partCount);
  void sendToPeer(Peer& peer, std::span<const std::uint8_t> bytes);
  void queueRelay(Peer& peer, const iovec* parts, int partCount);
  std::uint8_t* takeRelayPrefix();
  void flushOutboxes();
  void flushBacklogs();
  void departOverflowedPeers();

private:
  void flushOutbox(Peer& peer);
  void writeToPeer(Peer& peer, const iovec* parts, int partCount);
  void readReadyPeers();
  void readReadyHandshakes();
  sf::Time waitLimit() const;

  // Main loop state, kept from pass to pass.
  std::int64_t timeToCheck = 0;    // microseconds until the next heartbeat check
  std::int64_t lastCheckTime = 0;  // uptime in milliseconds at the last check
  std::string logText;             // reused for every log line
  std::vector<std::uint16_t> readyIds;       // snapshot of ready sockets' IDs for one walk
  std::vector<PeerId> checkIds;              // snapshot of the peers for one heartbeat check
  std::vector<PeerId> overflowedPeers;       // receivers to drop at the next safe point
  std::size_t backloggedPeers = 0;           // peers whose backlog holds bytes
  std::vector<PeerId> outboxPeers;           // peers whose outbox holds parts
  std::array<std::uint8_t, relayPrefixCapacity * relayPrefixSize> relayPrefixes;  // for the outboxes
  std::size_t relayPrefixesUsed = 0;
};

} // namespace ostavin
