#include "server/ServiceStatus.h"

#include <algorithm>
#include <string>

namespace ostavin {

void ServiceStatus::start() {
  if (!service.active())
    return;
  service.ready();
  report();
}

void ServiceStatus::report() {
  if (!service.active())
    return;
  const Clock::Duration now = clock.uptime();
  const Clock::Duration watchdogInterval = service.watchdogInterval();
  if (watchdogInterval > Clock::Duration::zero() && now - lastWatchdog >= watchdogInterval) {
    service.watchdog();
    lastWatchdog = now;
  }
  if (now < nextStatus())
    return;
  const Clock::Duration since = lastStatus ? now - *lastStatus : serviceStatusInterval;
  const double seconds = std::max<double>(static_cast<double>(since.count()) / 1000.0, 0.001);
  const auto perSecond = [seconds](std::uint64_t count) {
    return std::to_string(static_cast<long long>(static_cast<double>(count) / seconds));
  };
  const std::size_t peerCount = registry.peers().count();
  const std::size_t channelCount = registry.channels().count();
  // Relayed messages and datagrams go out; the server's own answers are not counted.
  const std::uint64_t out = output.relayedMessages() + traffic.datagramsRelayed;
  // Built once every few seconds, never per message.
  std::string line = std::to_string(peerCount) + (peerCount == 1 ? " peer, " : " peers, ") +
                     std::to_string(channelCount) + (channelCount == 1 ? " channel, " : " channels, ") +
                     perSecond(traffic.messagesIn - reportedIn) + " messages/s in, " + perSecond(out - reportedOut) +
                     " messages/s out, " + std::to_string(peers.slowReceiversDropped()) + " slow receivers dropped";
  service.status(line, ServiceFigures{peerCount, channelCount, traffic.messagesIn, out, peers.slowReceiversDropped()});
  reportedIn = traffic.messagesIn;
  reportedOut = out;
  reportedPeers = peerCount;
  lastStatus = now;
}

// The first status line goes out at once; then one each interval, or after the shorter one when
// the number of peers differs from the last line's.
Clock::Duration ServiceStatus::nextStatus() const {
  if (!lastStatus)
    return Clock::Duration::zero();
  const bool peersChanged = registry.peers().count() != reportedPeers;
  return *lastStatus + (peersChanged ? peerCountStatusInterval : serviceStatusInterval);
}

std::optional<Clock::Duration> ServiceStatus::nextDue() const {
  if (!service.active())
    return std::nullopt;
  Clock::Duration next = nextStatus();
  if (service.watchdogInterval() > Clock::Duration::zero())
    next = std::min(next, lastWatchdog + service.watchdogInterval());
  return next;
}

}  // namespace ostavin
