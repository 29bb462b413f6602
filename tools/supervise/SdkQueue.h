#pragma once
// What is still to be told to the Agones SDK, and when: one call at a time, in the order that
// matters (ready first, shutdown last), with the calls that only say "still so" folded together.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace ostavin::supervise {

using Clock = std::chrono::steady_clock;

enum class SdkCall { Ready, Count, Health, AddRoom, RemoveRoom, Shutdown };

struct SdkRequest {
  SdkCall call = SdkCall::Ready;
  std::uint64_t count = 0;  // SdkCall::Count: the number of peers
  std::string room = {};    // SdkCall::AddRoom, RemoveRoom: a value of the list `rooms`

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
  // How long a value the list had no room for waits before it is offered again, unless a value
  // leaves the list first.
  static constexpr std::chrono::milliseconds refusedRoomDelay{5000};

  void ready();                          // the server listens: /ready, once, until the SDK took it
  void health();                         // a watchdog ping: /health; pings not yet sent fold into one
  void count(std::uint64_t peers);       // the `players` counter, if the SDK does not have it already
  // The list `rooms` as it should be: values added and removed one call each until the SDK's list
  // is this. A value whose call failed is made sure of (added again if wanted, else removed), so
  // that a list is put right after the SDK failed or was away; "already there" and "not there"
  // answers count as done.
  void rooms(const std::set<std::string>& wanted);
  void shutdown(Clock::time_point now);  // the server ended: /shutdown, after which nothing else

  // The call to make now, if any; the caller makes one at a time and reports it to finished().
  std::optional<SdkRequest> take(Clock::time_point now);
  // When take() may have a call that it has not now (the end of a retry delay), or when the
  // patience with /shutdown runs out.
  std::optional<Clock::time_point> due(Clock::time_point now) const;
  // `status`: the HTTP status of the answer, if one came.
  void finished(const SdkRequest& request, bool succeeded, std::optional<int> status, Clock::time_point now);
  void finished(const SdkRequest& request, bool succeeded, Clock::time_point now) {
    finished(request, succeeded, std::nullopt, now);
  }

  // After shutdown(): the SDK took it, or the patience ran out.
  bool settled(Clock::time_point now) const;
  // Whether the SDK's list is as wanted, as far as its answers tell.
  bool roomsInStep() const { return roomsHeld == roomsWanted && roomsUnsure.empty(); }

private:
  void finishedRoom(const SdkRequest& request, bool succeeded, std::optional<int> status, Clock::time_point now);

  bool readyWanted = false;
  bool readyDone = false;
  bool healthWanted = false;  // a ping heard since the last /health was taken; a failed one is
                              // not repeated: the next comes on its own
  std::optional<std::uint64_t> countWanted;
  std::optional<std::uint64_t> countDone;  // what the SDK last took
  std::optional<Clock::time_point> shutdownSince;
  bool shutdownDone = false;
  std::optional<Clock::time_point> retryAt;  // nothing before this, after a failure
  std::set<std::string> roomsWanted;
  std::set<std::string> roomsHeld;    // in the SDK's list, as its answers said
  std::set<std::string> roomsUnsure;  // a call about it failed: whether it is there is not known
  // Values the SDK refused to add (the list is full, as its capacity says), and when to try again:
  // when a removal made room, or after this long.
  std::map<std::string, Clock::time_point> roomsRefused;
};

}  // namespace ostavin::supervise
