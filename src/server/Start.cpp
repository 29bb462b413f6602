#include <chrono>
#include <cstdio>
#include <thread>

#include "server/Server.h"

namespace ostavin {

void Server::start(std::uint16_t port) {
  bindPort(port);
  while (running)
    runPass();
}

void Server::bindPort(std::uint16_t port) {
  // SFML reports failed binds on its own error stream; the server's log line says it instead.
  std::streambuf* savedErrors = sf::err().rdbuf(nullptr);
  while (listener.listen(port, sf::IpAddress::Any) != sf::Socket::Done ||
         udpSocket.bind(port, sf::IpAddress::Any) != sf::Socket::Done) {
    log(LightRed, "Failed to bind port ", port, ". Server halted.");
    // The operator releases each retry with a keystroke. Without a terminal (a service manager,
    // input at its end) retry once a second instead of spinning a core and flooding the log.
    if (std::getchar() == EOF)
      std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  sf::err().rdbuf(savedErrors);
  log(LightRed, "Ostavin server build ", buildVersion, " started on port ", port);

  enlargeReceiveQueue(udpSocket, udpReceiveQueueBytes);
  selector.add(listener);
  selector.add(udpSocket);
  readyIds.reserve(std::max(maxPeers, maxPending));
  checkIds.reserve(maxPeers);
  overflowedPeers.reserve(maxPeers);
  outboxPeers.reserve(maxPeers);
  timeToCheck = std::int64_t{heartbeatInterval} * 1'000'000;
  lastCheckTime = 0;
  running = true;
}

sf::Time Server::waitLimit() const {
  // A zero sf::Time means no limit, so "now" is asked for as one microsecond.
  std::int64_t limit = heartbeatInterval == 0 ? -1 : std::max<std::int64_t>(timeToCheck, 1);
  if (backloggedPeers > 0 && (limit < 0 || limit > backlogRetryMicroseconds))
    limit = backlogRetryMicroseconds;
  return limit < 0 ? sf::Time::Zero : sf::microseconds(limit);
}

// One pass: wait, then accept, one datagram, every ready peer once, every ready handshake once,
// and the heartbeat step. Receivers that overflowed depart between steps, never inside a walk.
void Server::runPass() {
  bool ready = selector.wait(waitLimit());
  if (backloggedPeers > 0)
    flushBacklogs();
  if (ready) {
    if (selector.isReady(listener))
      acceptConnection();
    if (selector.isReady(udpSocket))
      readUdpDatagram();
    readReadyPeers();
    departOverflowedPeers();
    readReadyHandshakes();
  }
  if (heartbeatInterval != 0)
    heartbeatStep();
  departOverflowedPeers();
}

// Every ready peer is read once per pass, in creation order, so a peer that sends without pause
// cannot starve the ones created after it. The walk is over a snapshot: a read can end in a departure.
void Server::readReadyPeers() {
  readyIds.clear();
  for (const auto& entry : peers.entries())
    if (selector.isReady(*entry.record->socket))
      readyIds.push_back(entry.id);
  for (PeerId id : readyIds)
    if (peers.contains(id))
      readPeerStream(id);
}

void Server::readReadyHandshakes() {
  readyIds.clear();
  for (const auto& entry : pending.entries())
    if (selector.isReady(*entry.record->socket))
      readyIds.push_back(entry.id);
  for (std::uint16_t slot : readyIds)
    if (pending.contains(slot))
      readHandshake(slot);
}

} // namespace ostavin
