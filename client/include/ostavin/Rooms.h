#pragma once
// The room model: every channel the client is in, its members in join order and its master, kept
// from what the server sends; and the events its changes make.

#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostavin/Event.h"

namespace ostavin::client {

// One member of a channel the client is in.
struct RosterMember {
  PeerId peerId{};
  std::string name;  // raw bytes, as the server relays them
};

// A channel the client is in, as the client has followed it from the server's messages.
struct ChannelRoster {
  ChannelId id{};
  std::string name;
  // Every member in the order they joined, this client included: the first is the
  // longest-standing one, who becomes master when the master leaves.
  std::vector<RosterMember> members;
  std::optional<PeerId> master;  // none only when the server told of none

  const RosterMember* member(PeerId peer) const;
  const RosterMember* member(std::string_view name) const;
};

class Rooms {
public:
  std::span<const ChannelRoster> channels() const { return rosters_; }
  const ChannelRoster* channel(ChannelId id) const;

  // A new poll: the names handed out with the last one's events may be written over.
  void startPoll() { namesUsed_ = 0; }

  // A leave the client asked for: its answer is a ChannelLeft; any other leave answer is a close.
  void leaving(ChannelId id) { leaving_.push_back(id); }

  // Follows one message of the server (`self` and `selfName` are the client's own, as in force
  // after it) and appends it to `events`, with the MasterChanged it may cause behind it. A
  // LeaveChannel answer the client did not ask for becomes ChannelClosed.
  void follow(Event& event, PeerId self, std::string_view selfName, std::vector<Event>& events);

  // A ChannelState replaces what the client knew of that channel; appended to `events`, with a
  // MasterChanged behind it when another member is master now.
  void restate(const ChannelState& state, std::vector<Event>& events);

  // A channel found gone when a session was taken back (closed under the client): ChannelClosed.
  void drop(ChannelId id, std::vector<Event>& events);

  void clear();

private:
  ChannelRoster* find(ChannelId id);
  void masterChanged(ChannelRoster& roster, PeerId master, std::vector<Event>& events);
  std::string_view keepName(std::string_view name);

  std::vector<ChannelRoster> rosters_;  // in the order they were joined
  std::vector<ChannelId> leaving_;      // leaves asked for and not yet answered
  // Names handed out with this poll's events of members and channels already gone from the
  // rosters; a deque, so that earlier names stay where they are while more are added, and reused
  // from poll to poll, so that names cost no allocation once they have been this long.
  std::deque<std::string> names_;
  std::size_t namesUsed_ = 0;
};

}  // namespace ostavin::client
