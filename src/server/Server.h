#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <SFML/Network/IpAddress.hpp>

#include "Clock.h"
#include "Limits.h"
#include "Settings.h"
#include "log/Log.h"
#include "net/Connection.h"
#include "net/DatagramSocket.h"
#include "net/EventLoop.h"
#include "net/Listener.h"
#include "net/ServiceNotify.h"
#include "output/PeerOutput.h"
#include "peers/Peers.h"
#include "protocol/OutgoingMessage.h"
#include "registry/Registry.h"
#include "relay/Datagrams.h"
#include "relay/Relay.h"
#include "relay/Traffic.h"
#include "requests/Requests.h"
#include "server/Admission.h"
#include "server/FlowControl.h"
#include "server/Liveness.h"
#include "server/PeerStream.h"
#include "server/ServiceStatus.h"

namespace ostavin {

// The relay server: one object on one thread. It owns the loop and the pass, and the parts that do
// the work, each with its own state: admission, the peers' lives, their streams, the requests, the
// relay over TCP and UDP, liveness, flow control and the status for the service manager.
class Server {
public:
  // The log goes to `logOutput`, standard output unless a test takes it.
  explicit Server(const Settings& settings = {}, Clock clock = {}, int logOutput = 1);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A log that never blocks the loop, and the service manager that started the process, if one
  // did; before binding.
  void prepareOutput(ServiceNotify service);
  // Binds the listener and the UDP socket to `port`, once. Bound: the start-up line, and the loop
  // may run. Not bound: the failure line; what to do next is the caller's.
  bool bindPort(std::uint16_t port);
  // One pass of the loop: wait until something is ready or due, then serve it.
  void runPass();

  // The process asks the loop to stop by making `descriptor` readable (a signal handler's pipe).
  void watchForStop(int descriptor);
  bool stopRequested() const { return stopping; }
  // Says so in the log, admits nobody more, sends every peer what was queued for it, whole, then
  // (revision 4) "shutting down", and ends its connection with a FIN once that is out, reading and
  // dropping what the peers still send until they close their side or shutdownDeadline has
  // passed on the clock.
  void shutDown();

  // What the pass does with each input after its receive. In-process drivers (the fuzzers, the
  // tests' in-process server) feed the server through the same doors.
  std::uint16_t adoptConnection(Connection connection);
  void takeHandshakeBytes(std::uint16_t slot, std::span<const std::uint8_t> bytes);
  void takePeerBytes(PeerId id, std::span<const std::uint8_t> bytes);
  void takeDatagram(std::span<const std::uint8_t> datagram, const sf::IpAddress& source, std::uint16_t sourcePort);

  const Settings& settings() const { return settings_; }
  const Registry& registry() const { return registry_; }

private:
  std::optional<Clock::Duration> nextDue() const;
  void readReadyPeers();
  void readHeldBackDue();

  // Build number, operating system and processor: fixed text, the same on every machine.
  const std::string buildVersion = std::string("7 (") + "Linux" + "/" + "ARMv6" + ")";
  const std::string banner = "Ostavin server build " + buildVersion;
  const Settings settings_;
  const Clock clock;

  // The parts, in the order they are built.
  Log log;
  EventLoop loop;
  Listener listener;
  DatagramSocket udpSocket;  // same port number as the listener
  Registry registry_;
  PeerOutput output;
  OutgoingMessage outgoing;  // where every message of the server's own is composed
  Traffic traffic;
  Peers peers;
  Requests requests;
  Relay relay;
  Datagrams datagrams;
  PeerStream streams;
  Admission admission;
  Liveness liveness;
  FlowControl flowControl;
  ServiceStatus status;

  // What one pass found ready, kept from pass to pass only for its storage.
  std::vector<PeerId> readyPeers;           // in creation order once sorted
  std::vector<std::uint16_t> readyPending;  // pending slots
  std::vector<PeerId> writablePeers;        // receivers whose socket took room for their backlog
  std::vector<PeerId> dueReads;             // held-back senders due a read
  bool stopping = false;                    // the process asked the loop to stop
};

}  // namespace ostavin
