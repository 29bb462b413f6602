#include "SdkQueue.h"

#include <algorithm>

namespace ostavin::supervise {

namespace {

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

std::string SdkRequest::method() const { return call == SdkCall::Count ? "PATCH" : "POST"; }

std::string SdkRequest::path() const {
  switch (call) {
  case SdkCall::Ready:
    return "/ready";
  case SdkCall::Count:
    return "/v1beta1/counters/players";
  case SdkCall::Health:
    return "/health";
  case SdkCall::AddRoom:
    return "/v1beta1/lists/rooms:addValue";
  case SdkCall::RemoveRoom:
    return "/v1beta1/lists/rooms:removeValue";
  case SdkCall::Shutdown:
    return "/shutdown";
  }
  return "/";
}

// The SDK's REST gateway writes 64-bit integers as JSON strings and reads them so.
std::string SdkRequest::body() const {
  if (call == SdkCall::AddRoom || call == SdkCall::RemoveRoom) {
    std::string body = "{\"value\":";
    appendJsonString(body, room);
    return body + "}";
  }
  return call == SdkCall::Count ? "{\"count\":\"" + std::to_string(count) + "\"}" : "{}";
}

void SdkQueue::ready() { readyWanted = true; }

void SdkQueue::health() { healthWanted = true; }

void SdkQueue::count(std::uint64_t peers) { countWanted = peers; }

void SdkQueue::rooms(const std::set<std::string>& wanted) {
  roomsWanted = wanted;
  std::erase_if(roomsRefused, [&](const auto& entry) { return !wanted.contains(entry.first); });
}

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
  // Removals first: they make room in a full list for the additions behind them.
  for (const std::set<std::string>* known : {&roomsHeld, &roomsUnsure})
    for (const std::string& room : *known)
      if (!roomsWanted.contains(room))
        return SdkRequest{SdkCall::RemoveRoom, 0, room};
  for (const std::string& room : roomsWanted) {
    const auto refused = roomsRefused.find(room);
    if ((!roomsHeld.contains(room) || roomsUnsure.contains(room)) &&
        (refused == roomsRefused.end() || now >= refused->second))
      return SdkRequest{SdkCall::AddRoom, 0, room};
  }
  return std::nullopt;
}

std::optional<Clock::time_point> SdkQueue::due(Clock::time_point now) const {
  std::optional<Clock::time_point> next;
  if (retryAt && now < *retryAt)
    next = retryAt;
  if (shutdownSince && !settled(now))
    next = next ? std::min(*next, *shutdownSince + shutdownPatience) : *shutdownSince + shutdownPatience;
  for (const auto& [room, until] : roomsRefused)
    if (until > now && roomsWanted.contains(room) && !shutdownSince)
      next = next ? std::min(*next, until) : until;
  return next;
}

void SdkQueue::finished(const SdkRequest& request, bool succeeded, std::optional<int> status,
                        Clock::time_point now) {
  if (request.call == SdkCall::AddRoom || request.call == SdkCall::RemoveRoom) {
    finishedRoom(request, succeeded, status, now);
    return;
  }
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
  case SdkCall::AddRoom:  // finishedRoom()
  case SdkCall::RemoveRoom:
    break;
  case SdkCall::Shutdown:
    shutdownDone = true;
    break;
  }
}

void SdkQueue::finishedRoom(const SdkRequest& request, bool succeeded, std::optional<int> status,
                            Clock::time_point now) {
  const std::string& room = request.room;
  const bool adding = request.call == SdkCall::AddRoom;
  // 409 (ALREADY_EXISTS) to an addition, 404 (NOT_FOUND) to a removal: the list is as asked.
  if (succeeded || status == (adding ? 409 : 404)) {
    retryAt.reset();
    roomsUnsure.erase(room);
    roomsRefused.erase(room);
    if (adding) {
      roomsHeld.insert(room);
    } else {
      roomsHeld.erase(room);
      for (auto& [waiting, until] : roomsRefused)  // there is room now
        until = now;
    }
    return;
  }
  if (adding && status && *status >= 400 && *status <= 499) {
    // OUT_OF_RANGE (400): the list is at its capacity; NOT_FOUND (404): the GameServer has no list
    // `rooms` (a fleet that declares none). The SDK answered, so the other calls go on, and the
    // value is offered again later.
    roomsRefused[room] = now + refusedRoomDelay;
    return;
  }
  // No answer, or one that says nothing of the list (a 5xx): whether the value is there is not
  // known until a call about it succeeds.
  roomsUnsure.insert(room);
  retryAt = now + retryDelay;
}

bool SdkQueue::settled(Clock::time_point now) const {
  return shutdownSince && (shutdownDone || now - *shutdownSince >= shutdownPatience);
}

}  // namespace ostavin::supervise
