#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <SFML/Network/IpAddress.hpp>

#include "Limits.h"
#include "log/Log.h"
#include "net/Connection.h"
#include "net/DatagramSocket.h"
#include "net/EventLoop.h"
#include "net/Listener.h"
#include "net/ServiceNotify.h"
#include "output/PeerOutput.h"
#include "protocol/OutgoingMessage.h"
#include "registry/Registry.h"
#include "registry/SlotTable.h"
#include "server/Clock.h"
#include "server/PeerInput.h"
#include "server/PendingConnection.h"
#include "server/Settings.h"

namespace ostavin {

// The relay server: one object on one thread that owns every part. The event loop reports ready
// sockets; the server reads them, cuts messages, answers and relays, and times silent peers out.
// Its operations are defined in the file of the concern they belong to (admission, heartbeat,
// departure, each request, the relay...).
class Server {
public:
  explicit Server(const Settings& settings = {}, Clock clock = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `port` and runs the main loop for good.
  void start(std::uint16_t port);
  // The two halves of start, for embedding the loop in tests: bind (retrying while the port is
  // taken) and announce; then one pass of the main loop.
  void bindPort(std::uint16_t port);
  void runPass();

  // What the loop does with each input after its receive. In-process drivers (the fuzzers, the
  // tests' offline server) feed the server through the same doors.
  // A new connection into a pending slot; returns the slot.
  std::uint16_t adoptConnection(Connection connection);
  // Handshake bytes for a pending connection: never more than the handshake is taken; a complete
  // but wrong handshake has no room left, so anything more reads as a closed connection.
  void takeHandshakeBytes(std::uint16_t slot, std::span<const std::uint8_t> bytes);
  // Bytes from a peer's stream, as receives would bring them: what fits goes into its buffer and
  // every complete message is handled; a full buffer with more to come ends the peer.
  void takePeerBytes(PeerId id, std::span<const std::uint8_t> bytes);
  // One datagram from `source`:`sourcePort`.
  void takeDatagram(std::span<const std::uint8_t> datagram, const sf::IpAddress& source, std::uint16_t sourcePort);

  const Settings& settings() const { return settings_; }
  const Registry& registry() const { return registry_; }

private:
  // Start-up and the loop (Server.cpp).
  void readReadyPeers();
  void readReadyHandshakes();
  std::optional<Clock::Duration> nextDue();

  // Admission (Admission.cpp).
  void acceptConnection();
  void readHandshake(std::uint16_t slot);
  void admit(std::uint16_t slot);
  void removePending(std::uint16_t slot);
  std::optional<std::uint16_t> oldestPastGrace() const;
  void pauseAccepting();
  void resumeAccepting();
  void expirePendingConnections();
  std::optional<Clock::Duration> nextPendingExpiry() const;

  // Framing (PeerStream.cpp).
  void readPeerStream(PeerId id);
  void handleReceived(PeerId id);

  // Heartbeats and time-outs (Heartbeat.cpp).
  void heartbeatStep();
  bool heardEverything(PeerId id);
  void forgiveStall(Clock::Duration now, std::optional<Clock::Duration> due);

  // Slow receivers and peers out of budget (FlowControl.cpp).
  bool mustHoldBack(PeerId sender) const;
  void holdBack(PeerId sender);
  void updateReading(PeerId id);
  void releaseHeldBackSenders();
  void checkSlowReceivers();
  void pause(PeerId id);
  void resumePausedPeers();
  std::optional<Clock::Duration> nextResume();

  // The service manager (ServiceStatus.cpp).
  void reportToServiceManager();
  std::optional<Clock::Duration> nextServiceReport() const;
  Clock::Duration nextStatus() const;

  // Departure (Departure.cpp).
  void disconnectPeer(PeerId id);
  void removeFromChannel(ChannelId channelId, PeerId peerId);
  void destroyChannel(ChannelId channelId);
  void departOverflowedPeers();

  // Requests (requests/).
  bool handleMessage(PeerId sender, std::uint8_t type, const std::uint8_t* payload, std::uint32_t size);
  void handleSetName(PeerId sender, const std::uint8_t* payload, std::uint32_t size);
  void handleJoinChannel(PeerId sender, const std::uint8_t* payload, std::uint32_t size);
  void joinExistingChannel(PeerId sender, ChannelId channelId, std::string_view name);
  void createChannel(PeerId sender, std::string_view name, std::uint8_t flags);
  void handleLeaveChannel(PeerId sender, const std::uint8_t* payload, std::uint32_t size);
  void handleChannelList(PeerId sender, const std::uint8_t* payload, std::uint32_t size);
  void sendRefusal(wire::RequestCode code, PeerId to, std::string_view subject, std::string_view text,
                   std::string_view textEnd = {});
  void logTooShort(std::string_view text, PeerId sender, const std::uint8_t* payload);
  void logSuppressedDiagnostics(PeerId id);

  // Relay (relay/).
  struct RelayParts {
    iovec parts[2];
    int count;
  };
  RelayParts writeRelay(std::uint8_t type, std::uint32_t relayedSize, const std::uint8_t* payload, PeerId sender,
                        const std::uint8_t* data, std::uint32_t dataSize);
  void closeChannelRun();
  void relayChannelMessage(PeerId sender, std::uint8_t type, const std::uint8_t* payload, std::uint32_t size);
  void relayPeerMessage(PeerId sender, std::uint8_t type, const std::uint8_t* payload, std::uint32_t size);
  void readUdpDatagrams();
  void handleDatagram(std::size_t length, const sf::IpAddress& source, std::uint16_t sourcePort);
  void registerUdpPort(std::size_t length, const sf::IpAddress& source, std::uint16_t sourcePort);
  std::size_t relayChannelDatagram(PeerId sender, ChannelId channelId, std::size_t length);
  std::size_t relayPeerDatagram(PeerId sender, ChannelId channelId, std::size_t length);

  // Build number, operating system and processor the server was built for.
  const std::string buildVersion = std::string("7 (") + "Linux" + "/" + "ARMv6" + ")";
  const std::string banner = "Ostavin server build " + buildVersion;
  const Settings settings_;
  const Clock clock;
  Log log;
  bool running = false;  // the main loop runs while true; nothing clears it

  EventLoop loop;
  Listener listener;
  DatagramSocket udpSocket;                             // same port number as the listener
  Registry registry_;                                   // peers and channels
  PeerOutput output;                                    // peers' connections and everything sent to them
  SlotTable<PeerInput> inputs;                          // each peer's receive buffer and diagnostic budget, by PeerId
  SlotTable<PendingConnection> pending;                 // by pending slot number
  OutgoingMessage outgoing;                             // where every message of the server's own is composed
  std::array<std::uint8_t, udpBufferSize> udpBuffer{};  // one datagram, rewritten in place

  // Loop state, kept from pass to pass.
  Clock::Duration lastCheckTime{0};                      // uptime at the last heartbeat check
  std::vector<PeerId> readyPeers;                        // peers to read in this pass, in creation order
  std::vector<std::uint16_t> readyPending;               // pending slots to read in this pass, in creation order
  std::vector<PeerId> writablePeers;                     // receivers whose socket took room for their backlog
  std::vector<PeerId> checkIds;                          // the peers of one heartbeat check
  std::vector<std::uint16_t> expiredSlots;               // pending connections past their handshake time-out
  std::vector<PeerId> heldBack;                          // senders not read while a receiver they fill is congested
  std::vector<PeerId> pausedPeers;                       // peers not read until their request budget refills
  std::vector<PeerId> scratchIds;                        // a copy of a list that the walk over it may change
  std::optional<Clock::Duration> nextSlowReceiverCheck;  // while backlogs wait
  AddressDiagnostics addressDiagnostics;                 // diagnostic budgets by client address

  // Channel messages of the current receive that follow each other in the relay chunk to the same
  // channel: queued for the members once, when the run ends.
  struct ChannelRun {
    ChannelId channel = 0;
    PeerId sender = 0;
    std::uint8_t* start = nullptr;
    std::size_t length = 0;
    std::uint32_t messages = 0;  // 0: no run
  };
  ChannelRun channelRun;

  // What the service manager that started the server is told; nothing when none did.
  ServiceNotify service;
  std::optional<Clock::Duration> lastStatus;  // when the last status line went out
  Clock::Duration lastWatchdog{0};            // when the loop last said it is alive
  std::uint64_t messagesIn = 0;               // complete messages and datagrams from peers
  std::uint64_t messagesOut = 0;              // messages and datagrams sent to peers
  std::uint64_t slowReceiversDropped = 0;
  std::uint64_t reportedIn = 0;  // the counts at the last status line
  std::uint64_t reportedOut = 0;
  std::size_t reportedPeers = 0;
  std::uint32_t acceptedConnections = 0;  // orders pending connections by creation
  bool listenerReady = false;
  bool accepting = true;  // the listener is watched: a pending slot is free, or one may be given up
  bool datagramsReady = false;
};

}  // namespace ostavin
