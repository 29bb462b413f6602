#include <string>

#include "server/Server.h"

namespace ostavin {

// Every few seconds a one-line status for `systemctl status`, with the figures behind it for a
// supervisor, and sooner once the number of peers has changed. The watchdog's keep-alive as often
// as the service manager asks: a loop that hangs stops pinging and is restarted.
void Server::reportToServiceManager() {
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
    return std::to_string(static_cast<long long>(count / seconds));
  };
  const std::size_t peers = registry_.peers().count();
  const std::size_t channels = registry_.channels().count();
  // Built once every few seconds, never per message.
  std::string line = std::to_string(peers) + (peers == 1 ? " peer, " : " peers, ") + std::to_string(channels) +
                     (channels == 1 ? " channel, " : " channels, ") + perSecond(messagesIn - reportedIn) +
                     " messages/s in, " + perSecond(messagesOut - reportedOut) + " messages/s out, " +
                     std::to_string(slowReceiversDropped) + " slow receivers dropped";
  service.status(line, ServiceFigures{peers, channels, messagesIn, messagesOut, slowReceiversDropped});
  reportedIn = messagesIn;
  reportedOut = messagesOut;
  reportedPeers = peers;
  lastStatus = now;
}

// The first status line goes out at once; then one each interval, or after the shorter one when
// the number of peers differs from the last line's.
Clock::Duration Server::nextStatus() const {
  if (!lastStatus)
    return Clock::Duration::zero();
  const bool peersChanged = registry_.peers().count() != reportedPeers;
  return *lastStatus + (peersChanged ? peerCountStatusInterval : serviceStatusInterval);
}

std::optional<Clock::Duration> Server::nextServiceReport() const {
  if (!service.active())
    return std::nullopt;
  Clock::Duration next = nextStatus();
  if (service.watchdogInterval() > Clock::Duration::zero())
    next = std::min(next, lastWatchdog + service.watchdogInterval());
  return next;
}

}  // namespace ostavin
