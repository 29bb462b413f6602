#pragma once

#include <cstdint>
#include <optional>

#include "Clock.h"
#include "net/ServiceNotify.h"
#include "output/PeerOutput.h"
#include "peers/Peers.h"
#include "registry/Registry.h"
#include "relay/Traffic.h"

namespace ostavin {

// What the service manager that started the server hears: a one-line status every few seconds
// for `systemctl status`, with the figures behind it for a supervisor, and sooner once the number
// of peers has changed; and the watchdog's keep-alive as often as it asks (a loop that hangs
// stops pinging and is restarted). Nothing at all when no service manager started the server.
class ServiceStatus {
public:
  ServiceStatus(const Clock& clock, const Registry& registry, const Traffic& traffic, const PeerOutput& output,
                const Peers& peers)
      : clock(clock), registry(registry), traffic(traffic), output(output), peers(peers) {}

  // The service manager to tell, if one started the process.
  void attach(ServiceNotify notify) { service = std::move(notify); }
  // Ready: listening, the start-up is over.
  void start();
  void report();
  // When the next status line is due: each interval, or sooner once the number of peers has
  // changed (a supervisor keeps a fleet's count of players from it).
  Clock::Duration nextStatus() const;
  // Stopping on request.
  void stop() {
    if (service.active())
      service.stopping();
  }
  std::optional<Clock::Duration> nextDue() const;

private:
  const Clock& clock;
  const Registry& registry;
  const Traffic& traffic;
  const PeerOutput& output;
  const Peers& peers;
  ServiceNotify service;
  std::optional<Clock::Duration> lastStatus;  // when the last status line went out
  Clock::Duration lastWatchdog{0};            // when the loop last said it is alive
  std::uint64_t reportedIn = 0;               // the counts at the last status line
  std::uint64_t reportedOut = 0;
  std::size_t reportedPeers = 0;
};

}  // namespace ostavin
