#include "server/Server.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <SFML/System/Err.hpp>

namespace ostavin {

Server::Server(const Settings& settings, Clock clock)
    : settings_(settings), clock(clock), log(settings.logEnabled), registry_(settings.maxPeers, settings.maxChannels),
      output(loop, settings.maxPeers) {
  const std::size_t most = std::max(settings.maxPeers, settings.maxPending);
  readyPeers.reserve(most);
  readyPending.reserve(most);
  writablePeers.reserve(most);
  checkIds.reserve(settings.maxPeers);
  expiredSlots.reserve(settings.maxPending);
  heldBack.reserve(settings.maxPeers);
  pausedPeers.reserve(settings.maxPeers);
  scratchIds.reserve(settings.maxPeers);
}

Server::~Server() = default;

void Server::start(std::uint16_t port) {
  // A log reader that has gone (`| head`, a collector that restarts) must not end the server: a
  // write to it fails with EPIPE instead, and the line is lost.
  std::signal(SIGPIPE, SIG_IGN);
  // A pipe or socket on standard output that nobody reads must not stop the relay.
  log.queueWhenBlocked();
  // The service manager that started the server, if one did, hears when it is ready and how it does.
  service = ServiceNotify::fromEnvironment();
  bindPort(port);
  while (running)
    runPass();
}

void Server::bindPort(std::uint16_t port) {
  // SFML reports failed binds on its own error stream; the server's log line says it instead.
  std::streambuf* savedErrors = sf::err().rdbuf(nullptr);
  while (!listener.listen(port) || !udpSocket.bind(port)) {
    log.setNow(clock.uptime());
    log.write(LogEvent::BindFailure, "Failed to bind port ", port, ". Server halted.");
    // The operator releases each retry with a keystroke. Without a terminal (a service manager,
    // input at its end) retry once a second instead of spinning a core and flooding the log.
    if (std::getchar() == EOF)
      std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  sf::err().rdbuf(savedErrors);
  log.setNow(clock.uptime());
  log.write(LogEvent::StartUp, "Ostavin server build ", buildVersion, " started on port ", port);

  udpSocket.enlargeReceiveQueue(udpReceiveQueueBytes);
  loop.add(listener);
  loop.add(udpSocket);
  lastCheckTime = Clock::Duration::zero();
  running = true;
  if (service.active()) {
    service.ready();
    reportToServiceManager();
  }
}

// The next thing that is due on the clock: the heartbeat check, a handshake time-out or the end of
// a grace, the next check of receivers with a backlog, a peer's request budget refilled, the
// service manager's status or watchdog ping.
std::optional<Clock::Duration> Server::nextDue() {
  std::optional<Clock::Duration> due = nextPendingExpiry();
  auto earliest = [&due](std::optional<Clock::Duration> other) {
    if (other)
      due = due ? std::min(*due, *other) : *other;
  };
  earliest(nextSlowReceiverCheck);
  earliest(nextResume());
  earliest(nextServiceReport());
  if (settings_.heartbeatInterval != std::chrono::seconds::zero())
    earliest(lastCheckTime + settings_.heartbeatInterval);
  return due;
}

// One pass: wait, then backlogs that found room, the waiting datagrams, peers whose request budget
// refilled, every ready peer once (a peer that closed frees its ID before anyone is admitted), the
// check of slow receivers, every ready handshake once, then one accepted connection (after the
// handshakes: a client that sent promptly is never dropped unread to make room), handshake
// time-outs and the heartbeat step. Receivers that overflowed depart between steps, never inside
// a walk.
void Server::runPass() {
  listenerReady = false;
  datagramsReady = false;
  readyPeers.clear();
  readyPending.clear();
  writablePeers.clear();
  loop.watchLogOutput(log.outputHandle(), log.hasQueued());
  // The wait ends when the next thing is due; a test clock moves while the loop waits, so the loop
  // looks at it again soon.
  const std::optional<Clock::Duration> due = nextDue();
  std::optional<Clock::Duration> limit;
  if (clock.isManual())
    limit = manualClockPoll;
  else if (due)
    limit = std::max(*due - clock.uptime(), Clock::Duration::zero());
  for (const Readiness& ready : loop.wait(limit)) {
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
  const Clock::Duration now = clock.uptime();
  forgiveStall(now, due);
  output.setNow(now);
  log.setNow(now);
  for (PeerId id : writablePeers)
    output.sendBacklog(id);
  if (output.takeEased())
    releaseHeldBackSenders();
  if (datagramsReady)
    readUdpDatagrams();
  resumePausedPeers();
  readReadyPeers();
  checkSlowReceivers();
  departOverflowedPeers();
  if (output.takeEased())
    releaseHeldBackSenders();
  readReadyHandshakes();
  if (listenerReady)
    acceptConnection();
  expirePendingConnections();
  if (settings_.heartbeatInterval != std::chrono::seconds::zero())
    heartbeatStep();
  departOverflowedPeers();
  if (service.active())
    reportToServiceManager();
}

// Every ready peer is read once per pass, in creation order, so a peer that sends without pause
// cannot starve the ones created after it. Only the ready ones are looked at. A sender that filled
// a congested receiver's backlog is held back instead; one already held back (or out of budget)
// that is reported ready has closed or failed, and is read so that its receive says which.
void Server::readReadyPeers() {
  std::sort(readyPeers.begin(), readyPeers.end(),
            [this](PeerId a, PeerId b) { return registry_.peer(a).admission < registry_.peer(b).admission; });
  for (PeerId id : readyPeers) {
    if (!registry_.hasPeer(id))
      continue;
    if (output.isReading(id) && output.anyCongested() && mustHoldBack(id)) {
      holdBack(id);
      continue;
    }
    readPeerStream(id);
  }
}

void Server::readReadyHandshakes() {
  std::sort(readyPending.begin(), readyPending.end(),
            [this](std::uint16_t a, std::uint16_t b) { return pending.get(a).accepted < pending.get(b).accepted; });
  for (std::uint16_t slot : readyPending)
    if (pending.contains(slot))
      readHandshake(slot);
}

}  // namespace ostavin
