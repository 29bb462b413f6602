#pragma once
// What is still to be told to the Agones SDK, and when: one call at a time, in the order that
// matters (ready first, shutdown last), with the calls that only say "still so" folded together.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ostavin::supervise {

using Clock = std::chrono::steady_clock;

enum class SdkCall { Ready, Count, Health, Shutdown };

struct SdkRequest {
  SdkCall call = SdkCall::Ready;
  std::uint64_t count = 0;  // SdkCall::Count: the number of peers

  bool operator==(const SdkRequest&) const = default;
  std::string method() const;
  std::string path() const;
  std::string body() const;
};

class SdkQueue {
public:
  // After a failed call nothing is sent for this long: the SDK server is a sidecar that may start
  // after the game server, and a second is soon enough for a fleet's allocator.
  static constexpr std::chrono::milliseconds retryDelay{1000};
  // How long /shutdown is retried after the server ended, before the supervisor exits anyway.
  static constexpr std::chrono::milliseconds shutdownPatience{5000};

  void ready();                          // the server listens: /ready, once, until the SDK took it
  void health();                         // a watchdog ping: /health; pings not yet sent fold into one
  void count(std::uint64_t peers);       // the `players` counter, if the SDK does not have it already
  void shutdown(Clock::time_point now);  // the server ended: /shutdown, after which nothing else

  // The call to make now, if any; the caller makes one at a time and reports it to finished().
  std::optional<SdkRequest> take(Clock::time_point now);
  // When take() may have a call that it has not now (the end of a retry delay), or when the
  // patience with /shutdown runs out.
  std::optional<Clock::time_point> due(Clock::time_point now) const;
  void finished(const SdkRequest& request, bool succeeded, Clock::time_point now);

  // After shutdown(): the SDK took it, or the patience ran out.
  bool settled(Clock::time_point now) const;

private:
  bool readyWanted = false;
  bool readyDone = false;
  bool healthWanted = false;  // a ping heard since the last /health was taken; a failed one is
                              // not repeated: the next comes on its own
  std::optional<std::uint64_t> countWanted;
  std::optional<std::uint64_t> countDone;  // what the SDK last took
  std::optional<Clock::time_point> shutdownSince;
  bool shutdownDone = false;
  std::optional<Clock::time_point> retryAt;  // nothing before this, after a failure
};

}  // namespace ostavin::supervise
