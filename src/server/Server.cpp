#include "server/Server.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <SFML/System/Err.hpp>

namespace ostavin {

Server::Server(const Settings& settings, Clock clock)
    : settings_(settings), clock(clock), log(settings.logEnabled),
      registry_(settings.maxPeers, settings.maxChannels), output(loop) {
  const std::size_t most = std::max(settings.maxPeers, settings.maxPending);
  readyPeers.reserve(most);
  readyPending.reserve(most);
  writablePeers.reserve(most);
  checkIds.reserve(settings.maxPeers);
}

Server::~Server() = default;

void Server::start(std::uint16_t port) {
  // A log reader that has gone (`| head`, a collector that restarts) must not end the server: a
  // write to it fails with EPIPE instead, and the line is lost.
  std::signal(SIGPIPE, SIG_IGN);
  // A pipe or socket on standard output that nobody reads must not stop the relay.
  log.queueWhenBlocked();
  bindPort(port);
  while (running)
    runPass();
}

void Server::bindPort(std::uint16_t port) {
  // SFML reports failed binds on its own error stream; the server's log line says it instead.
  std::streambuf* savedErrors = sf::err().rdbuf(nullptr);
  while (!listener.listen(port) || !udpSocket.bind(port)) {
    log.write(LogColor::LightRed, "Failed to bind port ", port, ". Server halted.");
    // The operator releases each retry with a keystroke. Without a terminal (a service manager,
    // input at its end) retry once a second instead of spinning a core and flooding the log.
    if (std::getchar() == EOF)
      std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  sf::err().rdbuf(savedErrors);
  log.write(LogColor::LightRed, "Ostavin server build ", buildVersion, " started on port ", port);

  udpSocket.enlargeReceiveQueue(udpReceiveQueueBytes);
  loop.add(listener);
  loop.add(udpSocket);
  lastCheckTime = Clock::Duration::zero();
  running = true;
}

std::optional<std::chrono::milliseconds> Server::waitLimit() const {
  if (settings_.heartbeatInterval == std::chrono::seconds::zero())
    return clock.isManual() ? std::optional(manualClockPoll) : std::nullopt;
  Clock::Duration left = lastCheckTime + settings_.heartbeatInterval - clock.uptime();
  left = std::max(left, Clock::Duration::zero());
  return clock.isManual() ? std::min(left, manualClockPoll) : left;
}

// One pass: wait, then backlogs that found room, one accepted connection, the waiting datagrams,
// every ready peer once, every ready handshake once, and the heartbeat step. Receivers that
// overflowed depart between steps, never inside a walk.
void Server::runPass() {
  listenerReady = false;
  datagramsReady = false;
  readyPeers.clear();
  readyPending.clear();
  writablePeers.clear();
  loop.watchLogOutput(log.outputHandle(), log.hasQueued());
  for (const Readiness& ready : loop.wait(waitLimit())) {
    switch (ready.source) {
    case Source::Listener:
      listenerReady = true;
      break;
    case Source::Datagrams:
      datagramsReady = true;
      break;
    case Source::Peer:
      if (ready.writable)
        writablePeers.push_back(ready.id);
      if (ready.readable)
        readyPeers.push_back(ready.id);
      break;
    case Source::Pending:
      readyPending.push_back(ready.id);
      break;
    case Source::LogOutput:
      log.writeQueued();
      break;
    }
  }
  for (PeerId id : writablePeers)
    output.sendBacklog(id);
  if (listenerReady)
    acceptConnection();
  if (datagramsReady)
    readUdpDatagrams();
  readReadyPeers();
  departOverflowedPeers();
  readReadyHandshakes();
  if (settings_.heartbeatInterval != std::chrono::seconds::zero())
    heartbeatStep();
  departOverflowedPeers();
}

// Every ready peer is read once per pass, in creation order, so a peer that sends without pause
// cannot starve the ones created after it. Only the ready ones are looked at.
void Server::readReadyPeers() {
  std::sort(readyPeers.begin(), readyPeers.end(), [this](PeerId a, PeerId b) {
    return registry_.peer(a).admission < registry_.peer(b).admission;
  });
  for (PeerId id : readyPeers)
    if (registry_.hasPeer(id))
      readPeerStream(id);
}

void Server::readReadyHandshakes() {
  std::sort(readyPending.begin(), readyPending.end(), [this](std::uint16_t a, std::uint16_t b) {
    return pending.get(a).accepted < pending.get(b).accepted;
  });
  for (std::uint16_t slot : readyPending)
    if (pending.contains(slot))
      readHandshake(slot);
}

} // namespace ostavin
