#include "SdkQueue.h"

#include <algorithm>

namespace ostavin::supervise {

std::string SdkRequest::method() const { return call == SdkCall::Count ? "PATCH" : "POST"; }

std::string SdkRequest::path() const {
  switch (call) {
  case SdkCall::Ready:
    return "/ready";
  case SdkCall::Count:
    return "/v1beta1/counters/players";
  case SdkCall::Health:
    return "/health";
  case SdkCall::Shutdown:
    return "/shutdown";
  }
  return "/";
}

// The SDK's REST gateway writes 64-bit integers as JSON strings and reads them so.
std::string SdkRequest::body() const {
  return call == SdkCall::Count ? "{\"count\":\"" + std::to_string(count) + "\"}" : "{}";
}

void SdkQueue::ready() { readyWanted = true; }

void SdkQueue::health() { healthWanted = true; }

void SdkQueue::count(std::uint64_t peers) { countWanted = peers; }

void SdkQueue::shutdown(Clock::time_point now) {
  if (!shutdownSince)
    shutdownSince = now;
}

std::optional<SdkRequest> SdkQueue::take(Clock::time_point now) {
  if (retryAt && now < *retryAt)
    return std::nullopt;
  if (shutdownSince) {
    // Once the server has ended, how it did no longer matters to anyone.
    if (shutdownDone || now - *shutdownSince >= shutdownPatience)
      return std::nullopt;
    return SdkRequest{SdkCall::Shutdown};
  }
  if (readyWanted && !readyDone)
    return SdkRequest{SdkCall::Ready};
  if (countWanted && countWanted != countDone)
    return SdkRequest{SdkCall::Count, *countWanted};
  if (healthWanted) {
    healthWanted = false;  // a ping heard while this one is on its way makes another
    return SdkRequest{SdkCall::Health};
  }
  return std::nullopt;
}

std::optional<Clock::time_point> SdkQueue::due(Clock::time_point now) const {
  std::optional<Clock::time_point> next;
  if (retryAt && now < *retryAt)
    next = retryAt;
  if (shutdownSince && !settled(now))
    next = next ? std::min(*next, *shutdownSince + shutdownPatience) : *shutdownSince + shutdownPatience;
  return next;
}

void SdkQueue::finished(const SdkRequest& request, bool succeeded, Clock::time_point now) {
  if (!succeeded) {
    retryAt = now + retryDelay;
    return;
  }
  retryAt.reset();
  switch (request.call) {
  case SdkCall::Ready:
    readyDone = true;
    break;
  case SdkCall::Count:
    countDone = request.count;
    break;
  case SdkCall::Health:
    break;
  case SdkCall::Shutdown:
    shutdownDone = true;
    break;
  }
}

bool SdkQueue::settled(Clock::time_point now) const {
  return shutdownSince && (shutdownDone || now - *shutdownSince >= shutdownPatience);
}

}  // namespace ostavin::supervise
