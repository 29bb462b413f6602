/*
 * Keeps several clients and a log for each, and turns their events into text lines for tests.
 * pollOnce gathers every member's TCP and UDP descriptors, waits briefly on them, then polls each
 * client and files its events: heartbeats are counted unless logHeartbeats is set, Disconnected
 * goes through describeEnd when serverReasons is set, and everything else through describe. next
 * and drain hand unread lines to the test, and `read` marks how far the test has got.
 */
#include "support/ClientGroup.h"

#include <variant>

#include "support/EventText.h"
#include "support/Sockets.h"

namespace ostavin::client::test {

LoggedClient& ClientGroup::add(ClientSettings settings) {
  // unique_ptr keeps each LoggedClient at a fixed address, so references returned earlier stay
  // valid when the vector grows.
  members_.push_back(std::make_unique<LoggedClient>(settings));
  return *members_.back();
}

LoggedClient& ClientGroup::connect(std::uint16_t port, std::string_view name, ClientSettings settings) {
  LoggedClient& member = add(settings);
  member.client.connect("127.0.0.1", port);
  if (!name.empty())
    member.client.setName(name);
  return member;
}

void ClientGroup::pollOnce() {
  std::vector<pollfd> watched;
  for (const auto& member : members_) {
    for (const int fd : {member->client.tcpDescriptor(), member->client.udpDescriptor()}) {
      // A descriptor below zero is not open and is left out of the wait.
      if (fd >= 0)
        watched.push_back(sockets::watch(fd, POLLIN));
    }
  }
  // The result is ignored: every client is polled afterwards whether or not a socket became
  // readable.
  sockets::poll(watched.data(), watched.size(), 5);
  for (const auto& member : members_) {
    for (const Event& event : member->client.poll()) {
      const auto* end = std::get_if<Disconnected>(&event);
      if (std::holds_alternative<Heartbeat>(event) && !member->logHeartbeats) {
        ++member->heartbeats;
      } else if (end != nullptr && member->serverReasons) {
        member->events.push_back(describeEnd(*end));
      } else {
        member->events.push_back(describe(event));
      }
    }
  }
}

std::vector<std::string> ClientGroup::next(LoggedClient& member, std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Unread is events.size() minus read. With 5 events, read 3 and count 4, only 2 are unread, so
  // polling goes on.
  while (member.events.size() - member.read < count && std::chrono::steady_clock::now() < deadline)
    pollOnce();
  // On a time-out fewer than `count` lines are handed over, possibly none.
  const std::size_t end = std::min(member.events.size(), member.read + count);
  std::vector<std::string> handed(member.events.begin() + static_cast<std::ptrdiff_t>(member.read),
                                  member.events.begin() + static_cast<std::ptrdiff_t>(end));
  member.read = end;
  return handed;
}

std::vector<std::string> ClientGroup::drain(LoggedClient& member, std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < deadline)
    pollOnce();
  std::vector<std::string> handed(member.events.begin() + static_cast<std::ptrdiff_t>(member.read),
                                  member.events.end());
  member.read = member.events.size();
  return handed;
}

}  // namespace ostavin::client::test
