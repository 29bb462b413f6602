/*
 * Runs a terminal chat on top of the client library. type() turns typed lines into requests or
 * messages. handle() takes the client's events back, keeps the joined channels and their members
 * in channels_ and prints a line for each change. Plain lines go to current_ while hasCurrent_ is
 * set, and awaited_ counts name and join requests not yet answered. After a lost connection, the
 * library's reconnection shows as Reconnecting, ChannelState and Resumed events. When that gives
 * up, disconnected() schedules retry(), and takeBack() asks again for name_ and the channels saved
 * in rejoin_.
 */
#include "Chat.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "TerminalText.h"

namespace ostavin::cli {

using namespace ostavin::client;

namespace {

// Splits off the first space-separated word and skips the spaces before and after it: "  join
// room x" gives "join" and "room x". Text of spaces only gives two empty views.
std::pair<std::string_view, std::string_view> firstWord(std::string_view text) {
  const std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos)
    return {{}, {}};
  text.remove_prefix(start);
  const std::size_t end = text.find(' ');
  if (end == std::string_view::npos)
    return {text, {}};
  std::string_view rest = text.substr(end);
  // find_first_not_of gives npos when only spaces follow; min turns that into the whole size,
  // which leaves rest empty.
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(' ')));
  return {text.substr(0, end), rest};
}

const char* commandHelp =
    "/join NAME [hidden] [closed], /leave [NAME], /list, /who, /msg PEER TEXT (or /msg \"NAME\" TEXT), /name NEW, "
    "/quit, /help";

}  // namespace

Chat::Chat(Client& client, Screen& screen, const Options& options)
    : client_(client), screen_(screen), options_(options) {}

// Longest pause between two attempts of --reconnect.
constexpr std::chrono::seconds longestRetryDelay{30};

void Chat::start() {
  // The name is asked for before the channel, since a join can be refused until a name is set (see
  // report).
  if (!options_.name.empty())
    queueName(options_.name);
  if (!options_.channel.empty())
    queueJoin(options_.channel, {options_.hidden, options_.closedOnLeave});
}

void Chat::queueName(std::string_view name) {
  // awaited_ grows only when the client takes the request.
  if (client_.setName(name) == Result::Ok)
    ++awaited_;
}

void Chat::queueJoin(std::string_view channelName, ChannelFlags flags) {
  // The flags are kept under the channel name before sending, so takeBack can ask for the same
  // channel in the same way.
  flagsOf_[std::string(channelName)] = flags;
  if (client_.joinChannel(channelName, flags) == Result::Ok)
    ++awaited_;
}

void Chat::retry() {
  waitingToRetry_ = false;
  if (client_.connect(options_.host, options_.port) != Result::Ok) {
    // A failed connect goes through disconnected(), which, with --reconnect, schedules the next
    // try with the delay doubled.
    return disconnected(Disconnected{DisconnectReason::ConnectFailed, 0, {}, {}});
  }
  info("connecting again to " + printable(options_.host) + ":" + std::to_string(options_.port));
  // The name and channels are queued as soon as connect returns, without waiting for Connected.
  takeBack();
}

// Asks for the name and the channels of a session that is gone.
void Chat::takeBack() {
  // name_ holds the last name the server confirmed through NameSet, not the one from the options.
  if (!name_.empty())
    queueName(name_);
  // operator[] gives default flags to a channel whose flags were never recorded.
  for (const std::string& channel : rejoin_)
    queueJoin(channel, flagsOf_[channel]);
}

void Chat::rememberChannels() {
  // Channels being left are not taken back, and the list is replaced rather than added to.
  rejoin_.clear();
  for (const auto& [id, channel] : channels_) {
    if (!channel.leaving)
      rejoin_.push_back(channel.name);
  }
}

namespace {
// Why a connection ended, with the system's and the server's words when they gave any.
std::string endText(const Disconnected& end) {
  std::string text = end.text();
  if (end.systemError != 0)
    text += std::string(" (") + std::strerror(end.systemError) + ")";
  if (end.serverReason != ServerReason::None)
    text += " (the server said: " + printable(end.serverText) + ")";
  return text;
}
}  // namespace

void Chat::attemptStarted(const Reconnecting& attempt) {
  const std::string where = printable(options_.host) + ":" + std::to_string(options_.port);
  if (attempt.attempt == 1) {
    // Attempt 1 starts a reconnection. The channel list is saved only when a live connection was
    // lost; if a resume was already going on, the list saved before it stays. awaited_ starts over
    // at 0.
    if (!resuming_ && connected_)
      rememberChannels();
    connected_ = false;
    awaited_ = 0;
    resuming_ = true;
    error("connection lost: " + endText(attempt.cause));
    return info("reconnecting to " + where + " (attempt 1)");
  }
  info("reconnecting to " + where + " (attempt " + std::to_string(attempt.attempt) +
       "; the last one failed: " + endText(attempt.cause) + ")");
}

// The server restates a channel of the session it took back: what happened meanwhile shows here.
void Chat::channelState(const ChannelState& state) {
  // operator[] adds the channel if it is missing; the assignment then replaces its name and
  // members and clears leaving.
  Channel& channel = channels_[state.channelId];
  channel = Channel{std::string(state.channelName), {}, false};
  for (const client::Member& member : state.members) {
    // The client's own peer is left out, so /who lists only the others.
    if (member.peerId != client_.peerId())
      channel.members.push_back({member.peerId, std::string(member.name), member.master});
  }
}

void Chat::resumed(const Resumed& back) {
  resuming_ = false;
  connected_ = true;
  // If the channel that typed lines went to is gone, they go to the first channel in channels_'
  // order.
  if (!channels_.empty() && (!hasCurrent_ || channels_.count(current_) == 0)) {
    current_ = channels_.begin()->first;
    hasCurrent_ = true;
  }
  std::string where;
  // Builds " in [a], [b]": the first tag gets " in " and each later one a comma.
  for (const auto& [id, channel] : channels_)
    where += (where.empty() ? " in " : ", ") + channelTag(id);
  const std::string as = back.name.empty() ? "" : " as " + screen_.paint(Tone::Name, printable(back.name));
  info("the session is back: peer " + std::to_string(number(back.peerId)) + as +
       (where.empty() ? " in no channel" : where));
}

void Chat::sessionLost(const SessionLost& lost) {
  // The channels are dropped, but rejoin_ and name_ stay; takeBackOnConnect_ makes the next
  // Connected event ask for them again.
  channels_.clear();
  hasCurrent_ = false;
  takeBackOnConnect_ = true;
  const char* why = lost.reason == ServerReason::None ? "the server keeps no sessions" : toString(lost.reason);
  error(std::string("the session is lost (") + why + "): taking the name and channels back");
}

// Only the marker is coloured: the names and channels inside keep colours of their own.
void Chat::info(const std::string& text) { screen_.print(screen_.paint(Tone::Info, "*") + " " + text); }

void Chat::error(const std::string& text) { screen_.print(screen_.paint(Tone::Error, "! " + text)); }

std::string Chat::channelTag(ChannelId channelId) const {
  const auto found = channels_.find(channelId);
  // A channel not in channels_ is shown by its number.
  const std::string name = found != channels_.end() ? printable(found->second.name) : std::to_string(number(channelId));
  return screen_.paint(Tone::Channel, "[" + name + "]");
}

std::string Chat::senderName(ChannelId channelId, PeerId peerId) const {
  const auto found = channels_.find(channelId);
  if (found != channels_.end()) {
    for (const Member& member : found->second.members) {
      if (member.peerId == peerId)
        return screen_.paint(Tone::Name, printable(member.name));
    }
  }
  // A sender who is not among the channel's known members is shown as "peer N".
  return screen_.paint(Tone::Name, "peer " + std::to_string(number(peerId)));
}

// A game's binary data (positions and the like) is shown as such, not as a chat line of escapes.
std::string Chat::readable(std::string_view data, client::Tag tag) const {
  if (!isBinary(data))
    return printable(data);
  // Binary data is shown faint, as its tag and a hex summary, instead of as escaped text.
  return screen_.paint(Tone::Faint, "tag " + std::to_string(number(tag)) + " " + hexSummary(data));
}

void Chat::handle(const Event& event) {
  // std::visit calls the lambda with the event's actual type, and the if constexpr chain picks the
  // branch for that type. A type with no branch prints nothing.
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Connected>) {
          connected_ = true;
          resuming_ = false;
          // A working connection resets the backoff, so the next loss waits 1 s again.
          retryDelay_ = std::chrono::seconds(1);
          info("connected to " + printable(options_.host) + ":" + std::to_string(options_.port) + " as peer " +
               std::to_string(number(e.peerId)) + " (" + printable(e.banner) + ")");
          // exchange reads and clears the flag in one step, so a lost session is taken back on one
          // Connected event only.
          if (std::exchange(takeBackOnConnect_, false))
            takeBack();
        } else if constexpr (std::is_same_v<E, ConnectRefused>) {
          error("the server refused the connection: " + printable(e.reason));
        } else if constexpr (std::is_same_v<E, NameSet>) {
          answered();
          name_ = e.name;
          info("you are now known as " + screen_.paint(Tone::Name, printable(e.name)));
        } else if constexpr (std::is_same_v<E, ChannelJoined>) {
          answered();
          Channel& channel = channels_[e.channelId];
          // A rejoin replaces the old entry, members included, and the joined channel becomes the
          // one that typed lines go to.
          channel = Channel{std::string(e.channelName), {}, false};
          std::string members;
          for (const client::Member& member : e.members) {
            channel.members.push_back({member.peerId, std::string(member.name), member.master});
            members += (members.empty() ? "" : ", ") + screen_.paint(Tone::Name, printable(member.name)) +
                       (member.master ? " (master)" : "");
          }
          current_ = e.channelId;
          hasCurrent_ = true;
          if (e.created) {
            info("created " + channelTag(e.channelId) + ", you are its master");
          } else {
            info("joined " + channelTag(e.channelId) + " with " + members);
          }
        } else if constexpr (std::is_same_v<E, ChannelLeft>) {
          channelLeft(e.channelId);
        } else if constexpr (std::is_same_v<E, client::ChannelList>) {
          std::string list;
          for (const ChannelSummary& channel : e.channels) {
            list += (list.empty() ? "" : ", ") + screen_.paint(Tone::Channel, printable(channel.name)) + " (" +
                    std::to_string(channel.memberCount) + ")";
          }
          info(list.empty() ? "no visible channels" : "channels: " + list);
        } else if constexpr (std::is_same_v<E, RequestRefused>) {
          report(e);
        } else if constexpr (std::is_same_v<E, client::MemberUpdate>) {
          memberUpdate(e);
        } else if constexpr (std::is_same_v<E, client::MemberLeft>) {
          memberLeft(e);
        } else if constexpr (std::is_same_v<E, ChannelMessage>) {
          screen_.print(channelTag(e.channelId) + " " + senderName(e.channelId, e.senderId) + ": " +
                        readable(e.text(), e.tag));
        } else if constexpr (std::is_same_v<E, PeerMessage>) {
          screen_.print(channelTag(e.channelId) + " " + senderName(e.channelId, e.senderId) +
                        screen_.paint(Tone::Private, " (to you)") + ": " + readable(e.text(), e.tag));
        } else if constexpr (std::is_same_v<E, UnknownMessage>) {
          char text[96];
          // snprintf cuts the text at 95 characters plus the terminator.
          std::snprintf(text, sizeof text, "? a message of type 0x%02X (%zu bytes) was not understood", e.type,
                        e.payload.size());
          screen_.print(screen_.paint(Tone::Faint, text));
        } else if constexpr (std::is_same_v<E, Disconnected>) {
          disconnected(e);
        } else if constexpr (std::is_same_v<E, client::Reconnecting>) {
          attemptStarted(e);
        } else if constexpr (std::is_same_v<E, client::ChannelState>) {
          channelState(e);
        } else if constexpr (std::is_same_v<E, Resumed>) {
          resumed(e);
        } else if constexpr (std::is_same_v<E, SessionLost>) {
          sessionLost(e);
        }
        // Heartbeats and UDP events need no line: the chat uses neither.
      },
      event);
}

void Chat::answered() {
  // awaited_ never goes below 0, for example when an answer arrives after a disconnect has reset
  // it.
  if (awaited_ > 0)
    --awaited_;
}

void Chat::report(const RequestRefused& refusal) {
  answered();
  // Any refused request other than SetName is described as a join.
  const char* what = refusal.request == RequestCode::SetName ? "cannot take the name " : "cannot join ";
  error(what + std::string("\"") + printable(refusal.subject) + "\": " + printable(refusal.error));
  // The refusals a user can do something about get the command that does it.
  const std::string subject = printable(refusal.subject);
  // The name refusal matches by prefix, but the join refusal for a taken name matches only
  // exactly.
  if (refusal.request == RequestCode::SetName && refusal.error.starts_with("Name already taken")) {
    info("choose another name: /name NEW");
  } else if (refusal.request == RequestCode::JoinChannel && refusal.error == "Name already taken") {
    info("a member of " + subject + " has your name: take another with /name NEW, then /join " + subject);
  } else if (refusal.request == RequestCode::JoinChannel && refusal.error.starts_with("Set a name")) {
    info("take a name with /name NEW, then /join " + subject);
  }
}

void Chat::memberUpdate(const client::MemberUpdate& update) {
  const auto found = channels_.find(update.channelId);
  // Updates for channels not held here are dropped.
  if (found == channels_.end())
    return;
  std::vector<Member>& members = found->second.members;
  const auto member =
      std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.peerId == update.peerId; });
  const std::string newName = screen_.paint(Tone::Name, printable(update.name));
  // An unknown peer is a newcomer. A known one has changed its name or its master flag, and both
  // are updated in place.
  if (member == members.end()) {
    members.push_back({update.peerId, std::string(update.name), update.master});
    screen_.print(channelTag(update.channelId) + " " + screen_.paint(Tone::Notice, "* ") + newName +
                  screen_.paint(Tone::Notice, " joined"));
  } else {
    const std::string oldName = screen_.paint(Tone::Name, printable(member->name));
    member->name = update.name;
    member->master = update.master;
    screen_.print(channelTag(update.channelId) + " " + screen_.paint(Tone::Notice, "* ") + oldName +
                  screen_.paint(Tone::Notice, " is now known as ") + newName);
  }
}

void Chat::memberLeft(const client::MemberLeft& left) {
  const auto found = channels_.find(left.channelId);
  if (found == channels_.end())
    return;
  std::vector<Member>& members = found->second.members;
  const auto member =
      std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.peerId == left.peerId; });
  if (member == members.end())
    return;
  const bool wasMaster = member->master;
  screen_.print(channelTag(left.channelId) + " " + screen_.paint(Tone::Notice, "* ") +
                screen_.paint(Tone::Name, printable(member->name)) + screen_.paint(Tone::Notice, " left"));
  // The member is erased only after its name is printed, because member points into the vector.
  members.erase(member);
  // The server hands the master role to the longest-standing member without a word.
  if (wasMaster && !members.empty())
    members.front().master = true;
}

void Chat::channelLeft(ChannelId channelId) {
  const auto found = channels_.find(channelId);
  if (found == channels_.end())
    return;
  // Only /leave sets leaving, so a channel that goes without it was closed elsewhere; during a
  // resume, it vanished while the connection was down.
  if (found->second.leaving) {
    info("left " + channelTag(channelId));
  } else if (resuming_) {
    info(channelTag(channelId) + " is gone: it was closed while the connection was lost");
  } else {
    info(channelTag(channelId) + " was closed by its master");
  }
  channels_.erase(found);
  if (hasCurrent_ && current_ == channelId) {
    // When the current channel goes, typed lines move to the first channel left, or to none if
    // there is none.
    hasCurrent_ = !channels_.empty();
    if (hasCurrent_) {
      current_ = channels_.begin()->first;
      info("typed lines now go to " + channelTag(current_));
    }
  }
}

void Chat::disconnected(const Disconnected& end) {
  const bool wasConnected = connected_;
  connected_ = false;
  // Pending requests are dropped with the connection, and so is any resume or take-back.
  awaited_ = 0;
  resuming_ = takeBackOnConnect_ = false;
  // A Finished end stops the chat quietly and leaves exitCode_ as it was.
  if (end.reason == DisconnectReason::Finished) {
    ended_ = true;
    return;
  }
  const std::string text = "disconnected: " + endText(end);
  // The library's reconnection gave up: with --reconnect the chat keeps trying by itself, as a
  // new session; but not when the server's reason rules trying again out, as the library does.
  const bool final = end.serverReason == ServerReason::TakenOver || end.serverReason == ServerReason::MessageTooLarge ||
                     end.serverReason == ServerReason::ProtocolError;
  // Without --reconnect, after /quit, or for these server reasons, the chat ends with exit code 1
  // and prints the error.
  if (!options_.reconnect || quit_ || final) {
    ended_ = true;
    exitCode_ = 1;
    return error(text);
  }
  if (wasConnected)  // a failed attempt keeps the list of the connection that was lost
    rememberChannels();
  channels_.clear();
  hasCurrent_ = false;
  error(text + "; trying again in " + std::to_string(retryDelay_.count()) + " s");
  waitingToRetry_ = true;
  retryAt_ = std::chrono::steady_clock::now() + retryDelay_;
  // The delay doubles after each use, up to longestRetryDelay: 1, 2, 4, 8, 16, 30, 30 s.
  retryDelay_ = std::min(retryDelay_ * 2, longestRetryDelay);
}

void Chat::type(std::string_view line) {
  // A CR left by CRLF input is dropped before anything else looks at the line.
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  if (line.empty())
    return;
  // "//" escapes a leading slash, so "//etc" is said as "/etc".
  if (line.substr(0, 2) == "//") {
    say(line.substr(1));
  } else if (line[0] == '/') {
    const auto [name, rest] = firstWord(line.substr(1));
    command(name, rest);
  } else {
    say(line);
  }
}

void Chat::command(std::string_view name, std::string_view rest) {
  if (name == "join") {
    join(rest);
  } else if (name == "leave") {
    leave(rest);
  } else if (name == "list") {
    // The list comes back later as a ChannelList event.
    client_.requestChannelList();
  } else if (name == "who") {
    who();
  } else if (name == "msg") {
    message(rest);
  } else if (name == "name") {
    if (rest.empty())
      return error("usage: /name NEW");
    queueName(rest);
  } else if (name == "quit") {
    // quit_ only marks the wish; disconnected() then ends the chat instead of trying again.
    quit_ = true;
  } else if (name == "help") {
    info(commandHelp);
  } else {
    error("unknown command /" + printable(name) + "; " + commandHelp);
  }
}

void Chat::join(std::string_view arguments) {
  auto [channelName, rest] = firstWord(arguments);
  if (channelName.empty())
    return error("usage: /join NAME [hidden] [closed]");
  // Naming a channel already joined only makes it current, and no request is sent.
  for (const auto& [id, channel] : channels_) {
    if (channel.name == channelName) {
      current_ = id;
      hasCurrent_ = true;
      return info("typed lines now go to " + channelTag(id));
    }
  }
  ChannelFlags flags;
  // Flags may come in any order; an unknown one stops the command before anything is sent.
  while (!rest.empty()) {
    auto [flag, after] = firstWord(rest);
    if (flag == "hidden") {
      flags.hidden = true;
    } else if (flag == "closed") {
      flags.closedOnLeave = true;
    } else {
      return error("unknown flag " + printable(flag) + "; use hidden and closed");
    }
    rest = after;
  }
  queueJoin(channelName, flags);
}

void Chat::leave(std::string_view channelName) {
  for (auto& [id, channel] : channels_) {
    // An empty name means the current channel; otherwise the first channel with that name is
    // chosen.
    const bool named = channelName.empty() ? hasCurrent_ && id == current_ : channel.name == channelName;
    if (named) {
      // The entry stays until ChannelLeft arrives. leaving makes channelLeft print "left" and
      // keeps rememberChannels from saving the channel.
      channel.leaving = true;
      client_.leaveChannel(id);
      return;
    }
  }
  error(channelName.empty() ? "you are in no channel" : "you are not in " + printable(channelName));
}

void Chat::message(std::string_view arguments) {
  // The target is a peer ID, a name, or a "quoted name" (names may hold spaces).
  std::string_view target;
  std::string_view text;
  const bool quoted = !arguments.empty() && arguments[0] == '"';
  if (quoted) {
    const std::size_t close = arguments.find('"', 1);
    if (close == std::string_view::npos)
      return error("usage: /msg \"NAME WITH SPACES\" TEXT");
    target = arguments.substr(1, close - 1);
    text = arguments.substr(close + 1);
    // min keeps remove_prefix in range when only spaces follow the closing quote.
    text.remove_prefix(std::min(text.size(), text.find_first_not_of(' ')));
  } else {
    std::tie(target, text) = firstWord(arguments);
  }
  if (target.empty() || text.empty())
    return error("usage: /msg PEER TEXT");
  if (!hasCurrent_)
    return error("join a channel first: /join NAME");
  // channels_[current_] relies on the hasCurrent_ check above, which means current_ has an entry.
  const std::string where = printable(channels_[current_].name);
  const auto& members = channels_[current_].members;
  // This number shadows the number() function for the rest of the method.
  std::uint16_t number = 0;
  const auto [end, failed] = std::from_chars(target.data(), target.data() + target.size(), number);
  PeerId peerId{number};
  // A quoted target, or one that is not wholly a number up to 65535, is looked up as a name: 12x
  // and "12" are names, while 12 is peer 12.
  if (quoted || failed != std::errc() || end != target.data() + target.size()) {
    const auto member = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.name == target; });
    if (member == members.end())
      return error("no member " + printable(target) + " in " + where);
    peerId = member->peerId;
  } else if (peerId != client_.peerId() && memberOf(current_, peerId) == nullptr) {
    return error("no member with ID " + std::to_string(number) + " in " + where);
  }
  if (const Result sent = client_.sendPeerMessage(current_, peerId, Tag{0}, text); sent != Result::Ok) {
    error(std::string("not sent: ") + toString(sent));
  }
}

const Chat::Member* Chat::memberOf(ChannelId channelId, PeerId peerId) const {
  const auto found = channels_.find(channelId);
  if (found == channels_.end())
    return nullptr;
  for (const Member& member : found->second.members) {
    if (member.peerId == peerId)
      return &member;
  }
  return nullptr;
}

void Chat::say(std::string_view text) {
  if (!hasCurrent_)
    return error("join a channel first: /join NAME");
  // Plain lines go to the current channel with tag 0.
  if (const Result sent = client_.sendChannelMessage(current_, Tag{0}, text); sent != Result::Ok) {
    error(std::string("not sent: ") + toString(sent));
  }
}

void Chat::who() {
  if (!hasCurrent_)
    return error("you are in no channel");
  std::string list;
  for (const Member& member : channels_[current_].members) {
    list += (list.empty() ? "" : ", ") + screen_.paint(Tone::Name, printable(member.name)) + " (" +
            std::to_string(number(member.peerId)) + (member.master ? ", master" : "") + ")";
  }
  info(channelTag(current_) + (list.empty() ? " has no other member" : ": " + list));
}

}  // namespace ostavin::cli
