// The C++ library's driver for the behaviour table (client/behaviour): reads one command a line
// on standard input and answers each with exactly one line on standard output. Each player is one
// Client with reconnection on; `next` polls every player and queues each one's events as lines.

#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "ostavin/Client.h"

namespace {

namespace net = ostavin::client;
using Clock = std::chrono::steady_clock;

// Turns a Result into the table's word; the return after the switch covers values outside the
// enumerators.
const char* resultWord(net::Result result) {
  switch (result) {
  case net::Result::Ok:
    return "ok";
  case net::Result::NotConnected:
    return "not-connected";
  case net::Result::AlreadyConnected:
    return "already-connected";
  case net::Result::Finishing:
    return "finishing";
  case net::Result::TooLarge:
    return "too-large";
  case net::Result::QueueFull:
    return "queue-full";
  case net::Result::UdpNotRegistered:
    return "udp-not-registered";
  case net::Result::NotInChannel:
    return "not-in-channel";
  case net::Result::Reconnecting:
    return "reconnecting";
  case net::Result::UnknownHost:
    return "unknown-host";
  case net::Result::SystemError:
    return "system-error";
  }
  return "system-error";
}

// Four kinds of failed connection all become "connect-failed", so the table cannot tell them
// apart.
const char* reasonWord(net::DisconnectReason reason) {
  switch (reason) {
  case net::DisconnectReason::Finished:
    return "finished";
  case net::DisconnectReason::Disconnected:
    return "disconnected";
  case net::DisconnectReason::Refused:
    return "refused";
  case net::DisconnectReason::ClosedByServer:
    return "server-closed";
  case net::DisconnectReason::ServerSilent:
    return "server-silent";
  case net::DisconnectReason::ProtocolError:
    return "protocol-error";
  case net::DisconnectReason::SocketError:
    return "socket-error";
  case net::DisconnectReason::ConnectionRefused:
  case net::DisconnectReason::ConnectFailed:
  case net::DisconnectReason::ConnectTimedOut:
  case net::DisconnectReason::HandshakeTimedOut:
    return "connect-failed";
  }
  return "socket-error";
}

// Gives "ok", or else "error" followed by the word, e.g. "error not-in-channel".
std::string answer(net::Result result) {
  return result == net::Result::Ok ? "ok" : std::string("error ") + resultWord(result);
}

struct Player {
  net::Client client;
  std::deque<std::string> events;
  // Names as they stood before the events of a poll, moved along event by event, so that a
  // message is named by who sent it even when the sender left later in the same poll.
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::string> memberNames;
  // Keyed by channel number; like memberNames, it is rebuilt before each poll and updated as the
  // events are described.
  std::map<std::uint16_t, std::string> channelNames;

  // Every player turns on reconnection, so the table can see resumed, session-lost and
  // reconnecting.
  static net::ClientSettings settings() {
    net::ClientSettings settings;
    settings.reconnect = true;
    return settings;
  }
  Player() : client(settings()) {}

  // Finds a channel by name among the client's current rosters; it gives nullopt when the player
  // is not a member.
  std::optional<net::ChannelId> channelId(const std::string& name) const {
    for (const net::ChannelRoster& roster : client.channels())
      if (roster.name == name)
        return roster.id;
    return std::nullopt;
  }

  // Looks first in the snapshot, then in the live roster, and otherwise gives "#" and the number,
  // e.g. "#3".
  std::string channelName(net::ChannelId id) const {
    if (const auto found = channelNames.find(net::number(id)); found != channelNames.end())
      return found->second;
    if (const net::ChannelRoster* roster = client.channel(id))
      return roster->name;
    return "#" + std::to_string(net::number(id));
  }

  std::string memberName(net::ChannelId channel, net::PeerId peer) const {
    if (const auto found = memberNames.find({net::number(channel), net::number(peer)}); found != memberNames.end())
      return found->second;
    if (const net::ChannelRoster* roster = client.channel(channel))
      if (const net::RosterMember* member = roster->member(peer))
        return member->name;
    return "#" + std::to_string(net::number(peer));
  }

  // Takes the snapshot of channel and member names before a poll changes the rosters.
  void remember() {
    memberNames.clear();
    channelNames.clear();
    for (const net::ChannelRoster& roster : client.channels()) {
      channelNames[net::number(roster.id)] = roster.name;
      for (const net::RosterMember& member : roster.members)
        memberNames[{net::number(roster.id), net::number(member.peerId)}] = member.name;
    }
  }

  // Events that describe() returns no line for are dropped; the rest are queued with the "event "
  // prefix.
  void poll() {
    remember();
    for (const net::Event& event : client.poll())
      if (std::optional<std::string> line = describe(event))
        events.push_back("event " + *line);
  }

  // Builds e.g. "channel-message lobby ann 7 tcp hi all": kind, channel, sender, tag, transport,
  // then the text.
  template <class Message>
  std::string message(const char* kind, const Message& m) {
    return std::string(kind) + " " + channelName(m.channelId) + " " + memberName(m.channelId, m.senderId) + " " +
           std::to_string(net::number(m.tag)) + (m.transport == net::Transport::Udp ? " udp " : " tcp ") +
           std::string(m.text());
  }

  // Events that bring names update the snapshot before the events after them in the same poll are
  // described.
  std::optional<std::string> describe(const net::Event& event) {
    using std::string;
    if (std::holds_alternative<net::Connected>(event))
      return "connected";
    if (std::holds_alternative<net::Resumed>(event))
      return "resumed";
    if (std::holds_alternative<net::SessionLost>(event))
      return "session-lost";
    if (std::holds_alternative<net::Reconnecting>(event))
      return "reconnecting";
    if (std::holds_alternative<net::UdpRegistered>(event))
      return "udp-ready";
    if (const auto* e = std::get_if<net::NameSet>(&event))
      return "name-set " + string(e->name);
    // A refused SetName becomes name-refused; any other refused request is written as
    // join-refused.
    if (const auto* e = std::get_if<net::RequestRefused>(&event))
      return string(e->request == net::RequestCode::SetName ? "name-refused " : "join-refused ") + string(e->subject) +
             " " + string(e->error);
    if (const auto* e = std::get_if<net::ChannelJoined>(&event)) {
      channelNames[net::number(e->channelId)] = e->channelName;
      for (const net::Member& member : e->members)
        memberNames[{net::number(e->channelId), net::number(member.peerId)}] = member.name;
      return "joined " + string(e->channelName);
    }
    // A channel state, as sent after a resume, refreshes the names but gives no line.
    if (const auto* e = std::get_if<net::ChannelState>(&event)) {
      channelNames[net::number(e->channelId)] = e->channelName;
      for (const net::Member& member : e->members)
        memberNames[{net::number(e->channelId), net::number(member.peerId)}] = member.name;
      return std::nullopt;
    }
    // An event without its own channel name falls back to the snapshot.
    if (const auto* e = std::get_if<net::ChannelLeft>(&event))
      return "left " + (e->channelName.empty() ? channelName(e->channelId) : string(e->channelName));
    if (const auto* e = std::get_if<net::ChannelClosed>(&event))
      return "channel-closed " + (e->channelName.empty() ? channelName(e->channelId) : string(e->channelName));
    if (const auto* e = std::get_if<net::MemberUpdate>(&event)) {
      memberNames[{net::number(e->channelId), net::number(e->peerId)}] = e->name;
      // The joined flag decides between member-joined and member-renamed.
      return string(e->joined ? "member-joined " : "member-renamed ") + channelName(e->channelId) + " " +
             string(e->name);
    }
    // The leaver's name comes from the event, or else from the snapshot, because the live roster
    // may already have dropped that member.
    if (const auto* e = std::get_if<net::MemberLeft>(&event))
      return "member-left " + channelName(e->channelId) + " " +
             (e->name.empty() ? memberName(e->channelId, e->peerId) : string(e->name));
    if (const auto* e = std::get_if<net::MasterChanged>(&event))
      return "master-changed " + channelName(e->channelId) + " " +
             (e->name.empty() ? memberName(e->channelId, e->peerId) : string(e->name));
    if (const auto* e = std::get_if<net::ChannelMessage>(&event))
      return message("channel-message", *e);
    if (const auto* e = std::get_if<net::PeerMessage>(&event))
      return message("peer-message", *e);
    if (const auto* e = std::get_if<net::ChannelList>(&event)) {
      string line = "channel-list";
      for (const net::ChannelSummary& channel : e->channels)
        line += " " + string(channel.name) + ":" + std::to_string(channel.memberCount);
      return line;
    }
    if (const auto* e = std::get_if<net::Disconnected>(&event))
      return string("disconnected ") + reasonWord(e->reason);
    return std::nullopt;  // heartbeats, channel states, unknown messages: not in the table
  }
};

class Driver {
public:
  // One answer line for one command line.
  std::string run(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    std::string who;
    words >> command;
    // quit is answered before any player name is read; main then stops.
    if (command == "quit")
      return "ok";
    words >> who;
    if (command == "connect") {
      std::string host;
      unsigned port = 0;
      words >> host >> port;
      // try_emplace keeps an existing Player, so connecting the same name twice uses the same
      // Client.
      Player& player = players_.try_emplace(who, std::make_unique<Player>()).first->second.operator*();
      return answer(player.client.connect(host, static_cast<std::uint16_t>(port)));
    }
    // The player may be null: members and next deal with that themselves, and every other command
    // answers not-connected.
    Player* player = find(who);
    if (command == "members")
      return player == nullptr ? "members" : members(*player, word(words));
    if (command == "next") {
      long milliseconds = 0;
      words >> milliseconds;
      return next(player, std::chrono::milliseconds(milliseconds));
    }
    if (player == nullptr)
      return "error not-connected";
    net::Client& client = player->client;
    std::string result;
    if (command == "name") {
      result = answer(client.setName(word(words)));
    } else if (command == "join") {
      const std::string channel = word(words);
      net::ChannelFlags flags;
      // Flags may come in any order; any other word is ignored.
      for (std::string flag; words >> flag;) {
        flags.hidden = flags.hidden || flag == "hidden";
        flags.closedOnLeave = flags.closedOnLeave || flag == "closed-on-leave";
      }
      result = answer(client.joinChannel(channel, flags));
    } else if (command == "leave") {
      const std::optional<net::ChannelId> channel = player->channelId(word(words));
      result = channel ? answer(client.leaveChannel(*channel)) : "error not-in-channel";
    } else if (command == "udp") {
      result = answer(client.registerUdp());
    } else if (command == "list") {
      result = answer(client.requestChannelList());
    } else if (command == "disconnect") {
      client.disconnect();
      result = "ok";
    } else if (command == "channel" || command == "peer" || command == "channel-size") {
      result = send(*player, command, words);
    } else {
      // An unknown command returns here, without the flush.
      return "error unknown-command";
    }
    // The flush puts the request on the wire before the answer is printed.
    client.flush();
    return result;
  }

private:
  static std::string word(std::istringstream& words) {
    std::string word;
    words >> word;
    return word;
  }

  // What is left of the line after one separating space: a TEXT that may hold spaces.
  static std::string rest(std::istringstream& words) {
    std::string text;
    std::getline(words, text);
    if (!text.empty() && text.front() == ' ')
      text.erase(0, 1);
    return text;
  }

  Player* find(const std::string& who) {
    const auto found = players_.find(who);
    return found == players_.end() ? nullptr : found->second.get();
  }

  // Parses "channel lobby tcp 7 hi all" as the channel, the transport (any word but "udp" means
  // TCP), tag 7 and the text "hi all"; "peer" puts a member name after the channel. The whole line
  // is read before any check can fail.
  static std::string send(Player& player, const std::string& command, std::istringstream& words) {
    const std::optional<net::ChannelId> channel = player.channelId(word(words));
    std::optional<net::PeerId> target;
    if (command == "peer") {
      const std::string name = word(words);
      if (channel)
        if (const net::RosterMember* member = player.client.channel(*channel)->member(name))
          target = member->peerId;
    }
    const bool udp = word(words) == "udp";
    std::string text;
    unsigned tag = 0;
    // channel-size reads a byte count instead of a tag and text; the tag stays 0 and the text is
    // that many "x".
    if (command == "channel-size") {
      std::size_t size = 0;
      words >> size;
      text.assign(size, 'x');
    } else {
      words >> tag;
      text = rest(words);
    }
    if (!channel)
      return "error not-in-channel";
    if (command == "peer" && !target)
      return "error no-such-member";
    const net::ByteView data(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // Only the low 8 bits of the tag are kept, so 300 becomes 44.
    const net::Tag byte{static_cast<std::uint8_t>(tag)};
    net::Client& client = player.client;
    if (command == "peer")
      return answer(udp ? client.sendPeerDatagram(*channel, *target, byte, data)
                        : client.sendPeerMessage(*channel, *target, byte, data));
    return answer(udp ? client.sendChannelDatagram(*channel, byte, data) : client.sendChannelMessage(*channel, byte, data));
  }

  // Lists names in roster order, with "*" after the master; an unknown channel gives a bare
  // "members".
  static std::string members(const Player& player, const std::string& channelName) {
    std::string line = "members";
    const std::optional<net::ChannelId> channel = player.channelId(channelName);
    if (!channel)
      return line;
    const net::ChannelRoster& roster = *player.client.channel(*channel);
    for (const net::RosterMember& member : roster.members)
      line += " " + member.name + (roster.master == member.peerId ? "*" : "");
    return line;
  }

  // Every player is polled, not only the one asked about, so each client keeps its connection
  // serviced while the others wait.
  void pollAll() {
    for (auto& [name, player] : players_)
      player->poll();
  }

  // Polls all players every 2 ms until this player has a queued line or the wait runs out; a wait
  // of 0 still makes one pass. An unknown player always gets "none".
  std::string next(Player* player, std::chrono::milliseconds wait) {
    const Clock::time_point end = Clock::now() + wait;
    for (;;) {
      pollAll();
      if (player != nullptr && !player->events.empty()) {
        std::string line = std::move(player->events.front());
        player->events.pop_front();
        return line;
      }
      if (Clock::now() >= end)
        return "none";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::map<std::string, std::unique_ptr<Player>> players_;
};

}  // namespace

int main() {
  Driver driver;
  for (std::string line; std::getline(std::cin, line);) {
    // Drops a trailing carriage return so input with CRLF line endings parses the same.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    const std::string reply = driver.run(line);
    std::fputs((reply + "\n").c_str(), stdout);
    // Each reply is flushed at once, so the process on the other end of the pipe can read it
    // before sending its next command.
    std::fflush(stdout);
    if (line == "quit")
      return 0;
  }
  return 0;
}
