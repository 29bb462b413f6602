/*
 * Follows the channels the client is in from the events it handles. It keeps a roster of members
 * and the master for each channel, and rewrites some events on their way to the game: unasked
 * leaves become closures, and departing names are filled in. A MasterChanged event is added after
 * the event that caused the change. Names taken from rosters that are about to be erased are
 * copied through keepName() so the events' views stay valid.
 */
#include "ostavin/Rooms.h"

#include <algorithm>

namespace ostavin::client {

const RosterMember* ChannelRoster::member(PeerId peer) const {
  const auto found =
      std::find_if(members.begin(), members.end(), [&](const RosterMember& m) { return m.peerId == peer; });
  return found == members.end() ? nullptr : &*found;
}

const RosterMember* ChannelRoster::member(std::string_view memberName) const {
  const auto found =
      std::find_if(members.begin(), members.end(), [&](const RosterMember& m) { return m.name == memberName; });
  return found == members.end() ? nullptr : &*found;
}

// Shares the search with the non-const find(); nothing is modified through the cast.
const ChannelRoster* Rooms::channel(ChannelId id) const { return const_cast<Rooms*>(this)->find(id); }

ChannelRoster* Rooms::find(ChannelId id) {
  const auto found = std::find_if(rosters_.begin(), rosters_.end(), [&](const ChannelRoster& r) { return r.id == id; });
  return found == rosters_.end() ? nullptr : &*found;
}

void Rooms::clear() {
  rosters_.clear();
  leaving_.clear();
}

std::string_view Rooms::keepName(std::string_view name) {
  // Reuses a string left in names_ beyond namesUsed_ before adding a new one. The copy lets the
  // returned view outlive the roster entry it came from.
  if (namesUsed_ == names_.size())
    names_.emplace_back();
  std::string& kept = names_[namesUsed_++];
  kept.assign(name);
  return kept;
}

void Rooms::masterChanged(ChannelRoster& roster, PeerId master, std::vector<Event>& events) {
  roster.master = master;
  const RosterMember* member = roster.member(master);
  // The name is empty when the new master is not in the roster.
  events.push_back(MasterChanged{roster.id, master, keepName(member != nullptr ? member->name : std::string_view{})});
}

void Rooms::drop(ChannelId id, std::vector<Event>& events) {
  const ChannelRoster* roster = find(id);
  // Copied before the erase below destroys roster->name.
  const std::string_view name = roster != nullptr ? keepName(roster->name) : std::string_view{};
  std::erase_if(rosters_, [&](const ChannelRoster& r) { return r.id == id; });
  std::erase(leaving_, id);
  events.push_back(ChannelClosed{id, name});
}

// Replaces the roster wholesale from a ChannelState, adding one for an unknown channel.
void Rooms::restate(const ChannelState& state, std::vector<Event>& events) {
  ChannelRoster* roster = find(state.channelId);
  if (roster == nullptr) {
    roster = &rosters_.emplace_back();
    roster->id = state.channelId;
  }
  // Example: master 3 before and 5 in the state: the ChannelState goes out, then MasterChanged for
  // 5. No MasterChanged is sent when there was no master before.
  const std::optional<PeerId> formerMaster = roster->master;
  roster->name = state.channelName;
  roster->members.clear();
  roster->master.reset();
  for (const Member& member : state.members) {
    roster->members.push_back({member.peerId, std::string(member.name)});
    if (member.master)
      roster->master = member.peerId;
  }
  events.push_back(state);
  // The master may have left while the link was down: the game hears of the new one as it would have.
  if (formerMaster && roster->master && *formerMaster != *roster->master)
    masterChanged(*roster, *roster->master, events);
}

// Follows the server's own bookkeeping: members in join order, the master byte of join
// responses and MemberUpdates, and on a master's leave the longest-standing member takes over.
void Rooms::follow(Event& event, PeerId self, std::string_view selfName, std::vector<Event>& events) {
  if (std::holds_alternative<NameSet>(event)) {
    // Our own name changed: every roster entry for self takes it.
    for (ChannelRoster& roster : rosters_) {
      for (RosterMember& member : roster.members) {
        if (member.peerId == self)
          member.name = selfName;
      }
    }
  } else if (const auto* joined = std::get_if<ChannelJoined>(&event)) {
    // Any stale roster for the same id is dropped before the new one is built.
    std::erase_if(rosters_, [&](const ChannelRoster& r) { return r.id == joined->channelId; });
    ChannelRoster& roster = rosters_.emplace_back();
    roster.id = joined->channelId;
    roster.name = joined->channelName;
    // A member flagged master in the list below overrides this.
    if (joined->created)
      roster.master = self;
    for (const Member& member : joined->members) {
      roster.members.push_back({member.peerId, std::string(member.name)});
      if (member.master)
        roster.master = member.peerId;
    }
    // Self is appended last, as the newest member in join order.
    roster.members.push_back({self, std::string(selfName)});
  } else if (auto* left = std::get_if<ChannelLeft>(&event)) {
    // A LeaveChannel response the client did not ask for: its closed-on-leave channel lost its master.
    const auto asked = std::find(leaving_.begin(), leaving_.end(), left->channelId);
    const ChannelRoster* roster = find(left->channelId);
    const std::string_view name = roster != nullptr ? keepName(roster->name) : std::string_view{};
    // Only a known channel is reported closed; a leave we asked for stays a ChannelLeft.
    const bool closed = asked == leaving_.end() && roster != nullptr;
    if (asked != leaving_.end())
      leaving_.erase(asked);
    std::erase_if(rosters_, [&](const ChannelRoster& r) { return r.id == left->channelId; });
    if (closed)
      event = ChannelClosed{left->channelId, name};
    else
      left->channelName = name;
  } else if (auto* update = std::get_if<MemberUpdate>(&event)) {
    ChannelRoster* roster = find(update->channelId);
    if (roster != nullptr) {
      const auto found = std::find_if(roster->members.begin(), roster->members.end(),
                                      [&](const RosterMember& m) { return m.peerId == update->peerId; });
      // Tells the game whether this is a new member or a rename.
      update->joined = found == roster->members.end();
      if (update->joined) {
        roster->members.push_back({update->peerId, std::string(update->name)});
      } else {
        found->name = update->name;
      }
      if (update->master && roster->master != update->peerId) {
        const bool known = roster->master.has_value();
        roster->master = update->peerId;
        // The first master seen for a roster is taken silently. A change pushes the update, then
        // MasterChanged, and returns so the update is not pushed twice.
        if (known) {
          events.push_back(event);
          masterChanged(*roster, update->peerId, events);
          return;
        }
      }
    }
  } else if (auto* gone = std::get_if<MemberLeft>(&event)) {
    ChannelRoster* roster = find(gone->channelId);
    if (roster != nullptr) {
      const auto found = std::find_if(roster->members.begin(), roster->members.end(),
                                      [&](const RosterMember& m) { return m.peerId == gone->peerId; });
      if (found != roster->members.end()) {
        // Kept before the erase, since the event's view would otherwise point into the removed
        // member.
        gone->name = keepName(found->name);
        roster->members.erase(found);
      }
      events.push_back(event);
      // Example: members [5, 7, 2] and master 5 leaves: 7, now front, takes over.
      if (roster->master == gone->peerId && !roster->members.empty())
        masterChanged(*roster, roster->members.front().peerId, events);
      return;
    }
  }
  // Other events, and updates for unknown channels, pass through unchanged.
  events.push_back(event);
}

}  // namespace ostavin::client
