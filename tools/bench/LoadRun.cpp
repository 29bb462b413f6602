/*
 * Runs one benchmark: every client sends probe-carrying messages over TCP or UDP, either paced at
 * a fixed rate (sendDue) or kept within a window of undelivered messages (topUpWindow), while one
 * epoll loop reads what the server delivers. Each received probe is checked against its sender;
 * its latency goes into the histogram, and its stream and sequence go into the ledger, whose
 * counts decide how much a windowed sender may send. Every epoll tag holds the client index
 * shifted left by two, with the socket role in the low bits. run loops until over says the run has
 * ended, then builds a RunSummary.
 */
#include "LoadRun.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Clock.h"
#include "Probe.h"
#include "ServerProcess.h"

namespace bench {

namespace {

// Timing of the run loop, each with its reason.
constexpr std::uint64_t keepAliveInterval = 2 * nanosecondsPerSecond;  // the server drops peers silent for 6 s
constexpr std::uint64_t progressInterval = nanosecondsPerSecond;       // one progress line a second
constexpr int longestWaitMs = 100;  // wake up this often at least, for timers and the end checks
// After the last send, what is under way may still arrive: the run ends when everything has,
// or when nothing came for drainQuiet (a server that stalls that long has lost them), or after
// drainLimit in any case.
constexpr std::uint64_t drainQuiet = 2 * nanosecondsPerSecond;
// Also added to a duration run's hard stop, so draining still gets this long after sending ends.
constexpr std::uint64_t drainLimit = 10 * nanosecondsPerSecond;
// A datagram window stalls when datagrams were lost; after this long its messages are given up
// on (they still count as lost) and the sender goes on.
constexpr std::uint64_t datagramWindowPatience = 200 * nanosecondsPerMillisecond;
constexpr int datagramsPerReadiness = 64;  // read a burst per wake-up, but let other sockets in
constexpr int eventsPerWait = 256;
constexpr std::uint64_t perfAnswerWait = nanosecondsPerSecond;  // perf acknowledges at once; it may be busy

// User plus system time; the microsecond parts may sum past a second, which the scaling still
// handles.
double cpuSecondsOfThisProcess() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// One connection can serve both roles, so commandFd is closed only when it is a separate socket.
// Resetting every descriptor to -1 makes a second call, as from the destructor after drop, do
// nothing.
void closeSockets(Client& client) {
  if (client.commandFd >= 0 && client.commandFd != client.streamFd)
    close(client.commandFd);
  if (client.streamFd >= 0)
    close(client.streamFd);
  if (client.datagramFd >= 0)
    close(client.datagramFd);
  client.streamFd = client.commandFd = client.datagramFd = -1;
}

}  // namespace

LoadRun::LoadRun(const BenchOptions& options, const Topology& topology, Target& target, std::vector<Client>& clients,
                 PerfControl* counter)
    : options_(options), topology_(topology), target_(target), clients_(clients), counter_(counter),
      datagrams_(options.transport == Transport::Udp), byRate_(options.rate > 0), ledger_(topology.streamCount()) {
  // Nanoseconds between one client's sends: a rate of 1000 per second gives 1,000,000.
  if (byRate_)
    ratePeriod_ = static_cast<std::uint64_t>(std::llround(1e9 / options.rate));
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  for (Client& client : clients_) {
    // receiverStreams is filled in the order receiversOf returns, which inFlight relies on when it
    // pairs the two by index.
    for (int receiver : topology_.receiversOf(client.index))
      client.receiverStreams.push_back(topology_.streamIndex(client.index, receiver));
    watch(client);
  }
}

LoadRun::~LoadRun() {
  for (Client& client : clients_)
    closeSockets(client);
  if (epoll_ >= 0)
    close(epoll_);
}

void LoadRun::watch(Client& client) {
  auto add = [&](int fd, SocketRole role) {
    epoll_event event{};
    event.events = EPOLLIN;
    // Tag layout: client index above the low two bits, role in them. A connection used for both
    // roles is registered once, as StreamSocket.
    event.data.u64 = static_cast<std::uint64_t>(client.index) << 2 | role;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  };
  if (client.streamFd >= 0)
    add(client.streamFd, StreamSocket);
  if (client.commandFd >= 0 && client.commandFd != client.streamFd)
    add(client.commandFd, CommandSocket);
  if (client.datagramFd >= 0)
    add(client.datagramFd, DatagramSocket);
}

void LoadRun::watchWrites(Client& client, bool writes) {
  // Nothing to change when the interest already matches, and a dropped client's socket is already
  // closed.
  if (client.watchingWrites == writes || client.dropped)
    return;
  client.watchingWrites = writes;
  // The same role that watch registered, so the tag onReady decodes stays the same.
  const SocketRole role = client.commandFd == client.streamFd ? StreamSocket : CommandSocket;
  epoll_event event{};
  event.events = EPOLLIN | (writes ? EPOLLOUT : 0u);
  event.data.u64 = static_cast<std::uint64_t>(client.index) << 2 | role;
  epoll_ctl(epoll_, EPOLL_CTL_MOD, client.commandFd, &event);
}

void LoadRun::drop(Client& client, const char* why) {
  if (client.dropped)
    return;
  std::fprintf(stderr, "ostavin-bench: client %d dropped: %s\n", client.index, why);
  closeSockets(client);
  client.dropped = true;
  ++dropped_;
}

void LoadRun::readStream(Client& client) {
  const std::size_t room = client.received.room();
  // A full buffer that still holds no whole message can never make progress.
  if (room == 0)
    return drop(client, "a message larger than the receive buffer");
  const ssize_t got = recv(client.streamFd, client.received.end(), room, 0);
  if (got == 0)
    return drop(client, "the server closed the connection");
  if (got < 0) {
    if (errno != EAGAIN && errno != EINTR)
      drop(client, std::strerror(errno));
    return;
  }
  const std::uint64_t now = monotonicNanoseconds();  // one reading for everything this receive brought
  client.received.grow(static_cast<std::size_t>(got));
  for (;;) {
    const StreamCut cut = target_.cutStream(client.received.data(), client.received.size());
    if (cut.malformed)
      return drop(client, "unreadable bytes from the server");
    // Nothing cut means an incomplete message. It is hopeless only when its known length exceeds
    // the buffer's capacity; otherwise more bytes are awaited.
    if (cut.consumed == 0) {
      if (cut.needed > client.received.capacity())
        drop(client, "a message larger than the receive buffer");
      return;
    }
    if (cut.delivery.isData)
      record(client, cut.delivery, now);
    client.received.consume(cut.consumed);
  }
}

void LoadRun::readReplies(Client& client) {
  const ssize_t got = recv(client.commandFd, client.replies.end(), client.replies.room(), 0);
  if (got == 0)
    return drop(client, "the server closed the publishing connection");
  if (got < 0) {
    if (errno != EAGAIN && errno != EINTR)
      drop(client, std::strerror(errno));
    return;
  }
  client.replies.grow(static_cast<std::size_t>(got));
  bool failed = false;
  client.replies.consume(target_.skipReplies(client.replies.data(), client.replies.size(), failed));
  // A full buffer after skipping holds a reply that skipReplies could not consume, which is
  // treated like an error reply.
  if (failed || client.replies.room() == 0)
    drop(client, "an error reply to PUBLISH");
}

void LoadRun::readDatagrams(Client& client) {
  for (int i = 0; i < datagramsPerReadiness; ++i) {
    const ssize_t got = recv(client.datagramFd, datagram_.data(), datagram_.size(), 0);
    if (got < 0)
      return;  // EAGAIN, or a refusal reported for an earlier send: nothing to read
    const Delivery delivery = target_.readDatagram(datagram_.data(), static_cast<std::size_t>(got));
    if (delivery.isData)
      record(client, delivery, monotonicNanoseconds());
  }
}

void LoadRun::record(Client& receiver, const Delivery& delivery, std::uint64_t now) {
  Probe probe;
  // Checks run in order: the payload size must match what this receiver expects, the probe must
  // parse, and its sender index must name a client. Any failure counts as corrupt.
  if (delivery.size != receiver.dataSize || !readProbe(delivery.data, delivery.size, probe) ||
      probe.sender >= clients_.size()) {
    ++corrupt_;
    return;
  }
  // Redis hands a subscriber its own publishes; the other targets never send them back.
  if (options_.target == TargetKind::Redis && topology_.kind() == MessageKind::Channel &&
      probe.sender == receiver.index)
    return;
  Client& sender = clients_[probe.sender];
  const long stream = topology_.streamIndex(sender.index, receiver.index);
  // stream < 0 means the sender does not send to this receiver. Peer and channel ids are compared
  // only when the delivery carries them (>= 0), and a sequence at or beyond sender.sent was never
  // sent.
  if (stream < 0 || (delivery.senderPeer >= 0 && delivery.senderPeer != sender.peerId) ||
      (delivery.channelId >= 0 && delivery.channelId != receiver.channelId) || probe.sequence >= sender.sent) {
    ++corrupt_;
    return;
  }
  // A duplicate adds no latency sample and does not move lastDelivery_.
  if (ledger_.record(static_cast<std::size_t>(stream), probe.sequence) == DeliveryLedger::Arrival::Duplicate)
    return;
  // Clamped to 0 if the receive reading is not later than the send time.
  latency_.record(now > probe.sendNanoseconds ? now - probe.sendNanoseconds : 0);
  lastDelivery_ = now;
  // The sender's window may have room now, so the run loop tops it up.
  sender.windowChanged = true;
}

void LoadRun::flush(Client& client) {
  if (client.dropped)
    return;
  while (client.outgoing.size() > 0) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the error comes back from send
    // instead.
    const ssize_t sent = send(client.commandFd, client.outgoing.data(), client.outgoing.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      client.outgoing.consume(static_cast<std::size_t>(sent));
      client.windowChanged = true;  // room again for messages the window allows
      continue;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EINTR))
      break;
    // A send of 0 bytes, or any error other than EAGAIN or EINTR, drops the client.
    return drop(client, sent < 0 ? std::strerror(errno) : "send failed");
  }
  // Write readiness is watched only while bytes remain queued, so an idle socket does not keep
  // waking the loop.
  watchWrites(client, client.outgoing.size() > 0);
}

bool LoadRun::sendOne(Client& client, std::uint64_t now) {
  // The probe carries the send time, the sequence number (client.sent, cut to 32 bits) and the
  // sender index (cut to 16 bits).
  const Probe probe{now, static_cast<std::uint32_t>(client.sent), static_cast<std::uint16_t>(client.index)};
  if (datagrams_) {
    // Datagrams reuse the prepared message, rewriting only its probe bytes before each send.
    writeProbe(client.message.data() + client.dataOffset, client.dataSize, probe);
    if (send(client.datagramFd, client.message.data(), client.message.size(), 0) < 0) {
      if (errno != EAGAIN)
        return false;  // a refusal of an earlier datagram: try again later
      // On EAGAIN this client stops sending and its socket is watched for EPOLLOUT; onReady clears
      // the block when the socket becomes writable.
      client.datagramBlocked = true;
      epoll_event event{};
      event.events = EPOLLIN | EPOLLOUT;
      event.data.u64 = static_cast<std::uint64_t>(client.index) << 2 | DatagramSocket;
      epoll_ctl(epoll_, EPOLL_CTL_MOD, client.datagramFd, &event);
      return false;
    }
  } else {
    std::uint8_t* at = client.outgoing.append(client.message.size());
    if (!at)
      return false;  // the socket has not taken what is queued: wait until it is writable
    std::memcpy(at, client.message.data(), client.message.size());
    writeProbe(at + client.dataOffset, client.dataSize, probe);
  }
  ++client.sent;
  return true;
}

std::uint64_t LoadRun::inFlight(const Client& client) const {
  // The count delivered to all is the least ledger reach among receivers still connected, so
  // dropped receivers do not hold the window. Example: sent 10 with reaches 7 and 9 gives 3 in
  // flight. forgiven raises the floor, so forgiven 10 gives 0.
  std::uint64_t deliveredToAll = client.sent;
  for (std::size_t i = 0; i < client.receiverStreams.size(); ++i) {
    const Client& receiver = clients_[static_cast<std::size_t>(topology_.receiversOf(client.index)[i])];
    if (!receiver.dropped)
      deliveredToAll = std::min(deliveredToAll, ledger_.reached(static_cast<std::size_t>(client.receiverStreams[i])));
  }
  deliveredToAll = std::max(deliveredToAll, client.forgiven);
  return client.sent - deliveredToAll;
}

bool LoadRun::senderFinished(const Client& client, std::uint64_t now) const {
  if (client.dropped)
    return true;
  if (options_.duration > 0)
    return now >= sendUntil_;
  return client.sent >= options_.messages;
}

void LoadRun::topUpWindow(Client& client, std::uint64_t now) {
  // Cleared first, so over TCP only record, flush or an unblocked socket brings this client back
  // into a later window pass.
  client.windowChanged = false;
  if (client.datagramBlocked || senderFinished(client, now))
    return;
  const std::uint64_t window = static_cast<std::uint64_t>(options_.window);
  const std::uint64_t busy = inFlight(client);
  if (busy >= window) {
    // Over TCP a full window waits for deliveries. Over UDP it waits at most
    // datagramWindowPatience, timed from the first pass that found it full.
    if (!datagrams_)
      return;
    if (client.windowStalledAt == 0)
      client.windowStalledAt = now;
    if (now - client.windowStalledAt < datagramWindowPatience)
      return;
    client.forgiven = client.sent;  // lost datagrams never arrive: stop waiting for them
    client.windowStalledAt = 0;
  }
  // Recomputed, since forgiving may have emptied the window. Example: window 8, 3 in flight, 100
  // messages with 98 sent gives min(5, 2) = 2 sends.
  std::uint64_t allowed = window - inFlight(client);
  if (options_.duration == 0)
    allowed = std::min(allowed, options_.messages - client.sent);
  // Stops at the first send that could not go out.
  while (allowed-- > 0 && sendOne(client, now)) {
  }
  if (!datagrams_)
    flush(client);
}

void LoadRun::sendDue(std::uint64_t now) {
  for (Client& client : clients_) {
    if (client.datagramBlocked)
      continue;
    bool any = false;
    // nextSendAt advances by the period, not from now. A client 3.5 periods late therefore sends
    // four messages in a row, all stamped with this now.
    while (client.nextSendAt <= now && !senderFinished(client, now) && sendOne(client, now)) {
      client.nextSendAt += ratePeriod_;  // late sends catch up; each carries its real send time
      any = true;
    }
    if (any && !datagrams_)
      flush(client);
  }
}

void LoadRun::sendKeepAlives(std::uint64_t now) {
  const std::span<const std::uint8_t> keepAlive = target_.keepAlive();
  // An empty keep-alive means the target needs none.
  if (keepAlive.empty())
    return;
  if (now >= nextKeepAlive_) {
    // Each interval, every connected client owes one keep-alive. The debt survives passes until
    // the keep-alive fits in the outgoing buffer.
    nextKeepAlive_ = now + keepAliveInterval;
    for (Client& client : clients_)
      client.keepAliveOwed = !client.dropped;
  }
  for (Client& client : clients_) {
    if (!client.keepAliveOwed || client.dropped)
      continue;
    std::uint8_t* at = client.outgoing.append(keepAlive.size());
    if (!at)
      continue;  // queued messages first; the next pass tries again
    std::memcpy(at, keepAlive.data(), keepAlive.size());
    client.keepAliveOwed = false;
    flush(client);
  }
}

void LoadRun::onReady(std::uint64_t tag, std::uint32_t events) {
  Client& client = clients_[tag >> 2];
  // Events for a client dropped earlier in the same batch are ignored, since its sockets are
  // already closed.
  if (client.dropped)
    return;
  switch (static_cast<SocketRole>(tag & 3)) {
  case StreamSocket:
    // Errors and hang-ups also go to the read, so recv can report them and drop the client.
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP))
      readStream(client);
    if ((events & EPOLLOUT) && !client.dropped)
      flush(client);
    break;
  case CommandSocket:
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP))
      readReplies(client);
    if ((events & EPOLLOUT) && !client.dropped)
      flush(client);
    break;
  case DatagramSocket:
    if (events & EPOLLIN)
      readDatagrams(client);
    // Once the socket is writable, sending resumes on the next pass. EPOLLOUT is removed so an
    // idle datagram socket does not keep waking the loop.
    if ((events & EPOLLOUT) && client.datagramBlocked) {
      client.datagramBlocked = false;
      client.windowChanged = true;
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = tag;
      epoll_ctl(epoll_, EPOLL_CTL_MOD, client.datagramFd, &event);
    }
    break;
  }
}

std::uint64_t LoadRun::expectedDeliveries() const {
  std::uint64_t expected = 0;
  for (const Client& client : clients_)
    expected += client.sent * client.receiverStreams.size();
  return expected;
}

void LoadRun::printProgress(std::uint64_t now) {
  std::uint64_t busy = 0;
  for (const Client& client : clients_)
    busy += inFlight(client);
  const std::uint64_t deliveries = ledger_.distinct();
  std::fprintf(stderr, "ostavin-bench: %6.1f s  %12llu deliveries  %10.0f/s  in flight %8llu  dropped %d\n",
               static_cast<double>(now - start_) / 1e9, static_cast<unsigned long long>(deliveries),
               static_cast<double>(deliveries - lastProgressDeliveries_) * 1e9 / static_cast<double>(progressInterval),
               static_cast<unsigned long long>(busy), dropped_);
  lastProgressDeliveries_ = deliveries;
}

bool LoadRun::over(std::uint64_t now, std::uint64_t hardStop) {
  // Sending is marked stopped once, at the first pass where every client is dropped or finished
  // with nothing left queued.
  if (!sendingStoppedAt_ && std::all_of(clients_.begin(), clients_.end(), [&](const Client& c) {
        return c.dropped || (senderFinished(c, now) && c.outgoing.size() == 0);
      }))
    sendingStoppedAt_ = now;
  if (sendingStoppedAt_) {
    const bool allArrived = ledger_.distinct() >= expectedDeliveries();
    // Quiet time is measured from the later of the last delivery and the stop, so a drain always
    // gets at least drainQuiet.
    const bool quiet = now - std::max(lastDelivery_, sendingStoppedAt_) >= drainQuiet;
    if (allArrived || quiet || now - sendingStoppedAt_ >= drainLimit)
      return true;
  }
  if (now < hardStop)
    return false;
  // Reaching the hard stop counts as a timeout only if sending never finished.
  timedOut_ = !sendingStoppedAt_;
  return true;
}

int LoadRun::waitMilliseconds(std::uint64_t now) const {
  // In window mode, and while draining, socket events drive progress, so the loop just wakes every
  // longestWaitMs.
  if (!byRate_ || sendingStoppedAt_)
    return longestWaitMs;
  std::uint64_t nextDue = UINT64_MAX;
  // Senders that wait for their socket are woken by it, not by the clock.
  for (const Client& client : clients_)
    if (!senderFinished(client, now) && !client.datagramBlocked && !client.watchingWrites)
      nextDue = std::min(nextDue, client.nextSendAt);
  if (nextDue == UINT64_MAX)
    return longestWaitMs;
  if (nextDue <= now)
    return 0;
  // Rounded up so the wait never ends before the send is due: 1.2 ms left gives 2 ms.
  const std::uint64_t untilDue = (nextDue - now + nanosecondsPerMillisecond - 1) / nanosecondsPerMillisecond;
  return static_cast<int>(std::min<std::uint64_t>(longestWaitMs, untilDue));
}

RunSummary LoadRun::run() {
  // perf is enabled before the start readings and disabled before the end readings, so its count
  // brackets the loop.
  if (counter_ && !counter_->enable(perfAnswerWait))
    std::fprintf(stderr, "ostavin-bench: perf did not acknowledge \"enable\": its count is not the run's\n");
  const double benchCpuAtStart = cpuSecondsOfThisProcess();
  const std::optional<double> serverCpuAtStart =
      options_.serverPid ? readProcessCpuSeconds(options_.serverPid) : std::nullopt;
  const std::optional<double> stolenAtStart = readStolenSeconds();
  start_ = monotonicNanoseconds();
  sendUntil_ = start_ + static_cast<std::uint64_t>(options_.duration * 1e9);
  // A duration run stops hard at duration plus drainLimit (30 s gives 40 s); a message-count run
  // stops hard at timeLimit.
  const std::uint64_t hardStop =
      start_ + static_cast<std::uint64_t>((options_.duration > 0 ? options_.duration : options_.timeLimit) * 1e9) +
      (options_.duration > 0 ? drainLimit : 0);
  nextKeepAlive_ = start_ + keepAliveInterval;
  nextProgress_ = start_ + progressInterval;
  lastDelivery_ = start_;
  for (Client& client : clients_) {
    // Client i starts i/N of a period in: with a 1 ms period and 4 clients, sends start at 0, 250,
    // 500 and 750 µs.
    client.nextSendAt =
        start_ + ratePeriod_ * static_cast<std::uint64_t>(client.index) / clients_.size();  // spread out
    client.windowChanged = true;
  }

  std::array<epoll_event, eventsPerWait> events{};
  for (;;) {
    const std::uint64_t now = monotonicNanoseconds();
    if (byRate_)
      sendDue(now);
    else
      for (Client& client : clients_)
        if (client.windowChanged || datagrams_)
          topUpWindow(client, now);
    sendKeepAlives(now);
    if (now >= nextProgress_) {
      printProgress(now);
      nextProgress_ += progressInterval;
    }
    if (over(now, hardStop))
      break;
    const int ready = epoll_wait(epoll_, events.data(), eventsPerWait, waitMilliseconds(now));
    for (int i = 0; i < ready; ++i) {
      const epoll_event& event = events[static_cast<std::size_t>(i)];
      onReady(event.data.u64, event.events);
    }
  }

  const std::uint64_t end = monotonicNanoseconds();
  if (counter_ && !counter_->disable(perfAnswerWait))
    std::fprintf(stderr, "ostavin-bench: perf did not acknowledge \"disable\": its count is not the run's\n");
  // End readings are taken only where a start reading exists, and a difference is formed only when
  // both exist.
  const std::optional<double> serverCpuAtEnd =
      serverCpuAtStart ? readProcessCpuSeconds(options_.serverPid) : std::nullopt;
  std::optional<double> serverCpu;
  if (serverCpuAtStart && serverCpuAtEnd)
    serverCpu = *serverCpuAtEnd - *serverCpuAtStart;
  const std::optional<double> stolenAtEnd = stolenAtStart ? readStolenSeconds() : std::nullopt;
  std::optional<double> stolen;
  if (stolenAtStart && stolenAtEnd)
    stolen = *stolenAtEnd - *stolenAtStart;
  const double benchCpu = cpuSecondsOfThisProcess() - benchCpuAtStart;
  return summarize(end, benchCpu, serverCpu, stolen);
}

RunSummary LoadRun::summarize(std::uint64_t end, double benchCpuSeconds, std::optional<double> serverCpuSeconds,
                              std::optional<double> stolenSeconds) const {
  RunSummary s;
  s.target = targetName(options_.target);
  s.transport = datagrams_ ? "udp" : "tcp";
  s.kind = topology_.kind() == MessageKind::Peer ? "peer" : "channel";
  s.clients = options_.clients;
  s.channels = options_.channels;
  s.size = options_.size;
  s.window = byRate_ ? 0 : options_.window;
  s.rate = options_.rate;
  for (const Client& client : clients_)
    s.sent += client.sent;
  s.expected = expectedDeliveries();
  s.deliveries = ledger_.distinct();
  // Seconds run to the last delivery, so the drain's quiet tail is not counted.
  s.seconds = static_cast<double>(lastDelivery_ - start_) / 1e9;
  s.latencyP50 = latency_.percentile(0.50);
  s.latencyP99 = latency_.percentile(0.99);
  s.latencyMax = latency_.max();
  s.lost = ledger_.lost(s.expected);
  s.orderErrors = ledger_.orderErrors();
  s.duplicates = ledger_.duplicates();
  s.corrupt = corrupt_;
  s.clientsDropped = dropped_;
  s.timedOut = timedOut_;
  s.benchCpuShare = benchCpuSeconds / (static_cast<double>(end - start_) / 1e9);
  if (serverCpuSeconds && s.deliveries > 0)
    s.serverCpuPerMillion = *serverCpuSeconds / (static_cast<double>(s.deliveries) / 1e6);
  if (options_.serverPid)
    s.serverPeakRssKib = readPeakRssKib(options_.serverPid);
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (stolenSeconds && cpus > 0 && end > start_)
    s.hostStealShare = *stolenSeconds / (static_cast<double>(end - start_) / 1e9 * static_cast<double>(cpus));

  char words[256];
  int used = std::snprintf(words, sizeof words, "%s %s, %s messages, %d clients in %d channel%s, %zu-byte data, ",
                           s.target.c_str(), s.transport.c_str(), s.kind.c_str(), s.clients, s.channels,
                           s.channels == 1 ? "" : "s", options_.size);
  const std::size_t at = static_cast<std::size_t>(std::max(used, 0));
  if (byRate_)
    used = std::snprintf(words + at, sizeof words - at, "%g messages/s each", options_.rate);
  else
    used = std::snprintf(words + at, sizeof words - at, "window %d", options_.window);
  // Kept inside the buffer when earlier text was cut, since snprintf returns the length it wanted,
  // not what it wrote.
  const std::size_t at2 = std::min(sizeof words - 1, at + static_cast<std::size_t>(std::max(used, 0)));
  if (options_.duration > 0)
    std::snprintf(words + at2, sizeof words - at2, ", for %g s", options_.duration);
  else
    std::snprintf(words + at2, sizeof words - at2, ", %llu messages each",
                  static_cast<unsigned long long>(options_.messages));
  s.workload = words;
  return s;
}

}  // namespace bench
