#include "server/Server.h"

#include <algorithm>

#include <SFML/System/Err.hpp>

namespace ostavin {

Server::Server(const Settings& settings, Clock clock, int logOutput)
    : settings_(settings), clock(clock), log(settings.logEnabled, logOutput),
      registry_(settings.maxPeers, settings.maxChannels), output(loop, settings.maxPeers),
      peers(settings_, this->clock, registry_, output, loop, log, outgoing),
      requests(settings_, registry_, peers, output, log, outgoing), relay(registry_, output),
      datagrams(this->clock, registry_, peers, udpSocket, traffic),
      streams(this->clock, registry_, peers, output, log, outgoing, requests, relay, traffic),
      admission(settings_, this->clock, loop, listener, peers, output, log, outgoing, banner),
      liveness(settings_, this->clock, registry_, peers, output, log),
      flowControl(this->clock, registry_, peers, output), status(this->clock, registry_, traffic, output, peers) {
  const std::size_t most = std::max(settings.maxPeers, settings.maxPending);
  readyPeers.reserve(most);
  readyPending.reserve(most);
  writablePeers.reserve(most);
  dueReads.reserve(most);
}

void Server::prepareOutput(ServiceNotify service) {
  log.queueWhenBlocked();
  status.attach(std::move(service));
}

bool Server::bindPort(std::uint16_t port) {
  log.setNow(clock.uptime(), clock.wallTime());
  // SFML reports failed binds on its own error stream; the server's log line says it instead.
  std::streambuf* savedErrors = sf::err().rdbuf(nullptr);
  const bool bound = listener.listen(port) && udpSocket.bind(port);
  sf::err().rdbuf(savedErrors);
  if (!bound) {
    listener.close();
    udpSocket.close();
    log.write(LogEvent::BindFailure, "Failed to bind port ", port, ". Server halted.");
    return false;
  }
  log.write(LogEvent::StartUp, "Ostavin server build ", buildVersion, " started on port ", port);
  udpSocket.enlargeReceiveQueue(udpReceiveQueueBytes);
  loop.add(listener);
  loop.add(udpSocket);
  status.start();
  return true;
}

// The next thing due on the clock: the heartbeat check, a handshake time-out or the end of a
// pending connection's grace, the next check of receivers with a backlog, a peer's request budget
// refilled, the service manager's status or watchdog ping, the end of a session's grace.
std::optional<Clock::Duration> Server::nextDue() const {
  std::optional<Clock::Duration> due;
  for (std::optional<Clock::Duration> next :
       {admission.nextDue(), flowControl.nextCheck(), streams.nextResume(), status.nextDue(), liveness.nextCheck(),
        peers.nextExpiry(), output.nextFarewellDue()})
    if (next)
      due = due ? std::min(*due, *next) : *next;
  return due;
}

// One pass: wait, then backlogs that found room, the waiting datagrams, peers whose request budget
// refilled, every ready peer once (a peer that closed frees its ID before anyone is admitted), the
// check of slow receivers, every ready handshake once, then one accepted connection (after the
// handshakes: a client that sent promptly is never dropped unread to make room), handshake
// time-outs and the heartbeat check. Receivers that overflowed depart between steps, never inside
// a walk.
void Server::runPass() {
  bool listenerReady = false;
  bool datagramsReady = false;
  readyPeers.clear();
  readyPending.clear();
  writablePeers.clear();
  loop.watchLogOutput(log.outputHandle(), log.hasQueued());
  const std::optional<Clock::Duration> due = nextDue();
  std::optional<Clock::Duration> untilDue;
  if (due)
    untilDue = std::max(*due - clock.uptime(), Clock::Duration::zero());
  for (const Readiness& ready : loop.wait(clock.waitFor(untilDue))) {
    switch (ready.source) {
    case Source::Listener:
      listenerReady = true;
      break;
    case Source::Datagrams:
      datagramsReady = true;
      break;
    case Source::Peer:
      if (ready.writable)
        writablePeers.push_back(PeerId{ready.id});
      if (ready.readable)
        readyPeers.push_back(PeerId{ready.id});
      break;
    case Source::Pending:
      readyPending.push_back(ready.id);
      break;
    case Source::LogOutput:
      log.writeQueued();
      break;
    case Source::Stop:
      stopping = true;
      break;
    case Source::Farewell:
      output.serveFarewell(ready.id, ready.readable, ready.writable);
      break;
    }
  }
  const Clock::Duration now = clock.uptime();
  liveness.forgiveStall(now, due);
  output.setNow(now);
  log.setNow(now, clock.wallTime());

  for (PeerId id : writablePeers)
    output.sendBacklog(id);
  if (datagramsReady)
    datagrams.readWaiting();
  streams.resumePaused();
  readReadyPeers();
  dueReads.clear();
  flowControl.check(dueReads);
  readHeldBackDue();
  peers.departOverflowed();
  admission.readHandshakes(readyPending);
  if (listenerReady)
    admission.acceptConnection();
  admission.expire();
  liveness.step();
  peers.expireSessions();
  peers.departOverflowed();
  output.expireFarewells();
  status.report();
}

// Every ready peer is read once per pass, in creation order, up to a budget, so a peer that sends
// without pause cannot starve the ones created after it. Only the ready ones are looked at. A
// sender that filled a congested receiver's backlog is held back instead; one already held back
// (or out of budget) that is reported ready has closed or failed, and is read so that its receive
// says which.
void Server::readReadyPeers() {
  std::erase_if(readyPeers, [this](PeerId id) { return !registry_.hasPeer(id); });
  std::sort(readyPeers.begin(), readyPeers.end(),
            [this](PeerId a, PeerId b) { return registry_.peer(a).admission < registry_.peer(b).admission; });
  for (PeerId id : readyPeers) {
    if (!registry_.hasPeer(id))
      continue;
    if (output.isReading(id) && flowControl.holdBackIfHeavy(id))
      continue;
    streams.readReady(id);
  }
  output.flushOutboxes();  // each receiver gets what the pass relayed to it in one send
}

// Held-back senders get one receive now and then, so that their requests are never starved.
void Server::readHeldBackDue() {
  for (PeerId id : dueReads)
    if (registry_.hasPeer(id))
      streams.read(id);
  output.flushOutboxes();
}

void Server::watchForStop(int descriptor) { loop.watchStop(descriptor); }

void Server::shutDown() {
  log.setNow(clock.uptime(), clock.wallTime());
  const Clock::Duration deadline = clock.uptime() + shutdownDeadline;
  log.write(LogEvent::ShuttingDown, "Shutting down");
  status.stop();
  loop.ignoreStop();
  listener.close();
  udpSocket.close();
  admission.closeAll();
  for (const auto& entry : registry_.peers().entries())
    peers.tellReason(entry.id, wire::CloseReason::ShuttingDown);
  output.beginFinishing();
  for (Clock::Duration now = clock.uptime(); !output.allFinished() && now < deadline; now = clock.uptime()) {
    for (const Readiness& ready : loop.wait(clock.waitFor(deadline - now))) {
      if (ready.source == Source::Peer)
        output.finishStep(PeerId{ready.id}, ready.readable, ready.writable);
      else if (ready.source == Source::Farewell)
        output.serveFarewell(ready.id, ready.readable, ready.writable);
      else if (ready.source == Source::LogOutput)
        log.writeQueued();
    }
  }
  output.giveUp();
  log.flushQueued();
}

std::uint16_t Server::adoptConnection(Connection connection) { return admission.adopt(std::move(connection)); }

void Server::takeHandshakeBytes(std::uint16_t slot, std::span<const std::uint8_t> bytes) {
  admission.takeHandshakeBytes(slot, bytes);
}

void Server::takePeerBytes(PeerId id, std::span<const std::uint8_t> bytes) { streams.take(id, bytes); }

void Server::takeDatagram(std::span<const std::uint8_t> datagram, const sf::IpAddress& source,
                          std::uint16_t sourcePort) {
  datagrams.take(datagram, source, sourcePort);
}

}  // namespace ostavin
