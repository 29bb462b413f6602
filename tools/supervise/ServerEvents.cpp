#include "ServerEvents.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace ostavin::supervise {

namespace {

// What the server may add behind a created channel's name, longest first.
constexpr std::string_view createdSuffixes[] = {", hidden, closed on leave", ", hidden", ", closed on leave"};

bool isNumber(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "7 | Peer ": the start of a line about what peer 7 did; the rest after it.
std::optional<std::string_view> afterPeer(std::string_view text) {
  const std::size_t bar = text.find(" | Peer ");
  if (bar == std::string_view::npos || !isNumber(text.substr(0, bar)))
    return std::nullopt;
  return text.substr(bar + 8);
}

// Lines in which a client's text (a name, a channel's name) comes after the peer's name, so that
// their ends are the client's to choose: no count is taken from them.
bool endsInClientText(std::string_view rest) {
  for (std::string_view marker : {" set name to ", " joined channel ", " left the channel "})
    if (rest.find(marker) != std::string_view::npos)
      return true;
  return false;
}

}  // namespace

void ServerEvents::create(std::string name) { rooms_.insert(std::move(name)); }

void ServerEvents::counted(std::uint64_t channels) {
  if (channels == 0 && noneCounted_ && !createdSinceCounted_ && !created_)
    rooms_.clear();
  noneCounted_ = channels == 0;
  createdSinceCounted_ = false;
}

void ServerEvents::settle(Clock::time_point now) {
  if (!created_ || now - createdAt_ < joinPatience)
    return;
  // Without the join line, a suffix the server adds is taken for one: names that end like one are
  // rare, channel flags are not.
  std::string_view name = *created_;
  for (std::string_view suffix : createdSuffixes) {
    if (name.ends_with(suffix)) {
      name.remove_suffix(suffix.size());
      break;
    }
  }
  create(std::string(name));
  created_.reset();
}

std::optional<ServerEvents::Clock::time_point> ServerEvents::due() const {
  if (!created_)
    return std::nullopt;
  return createdAt_ + joinPatience;
}

void ServerEvents::line(std::string_view line, Clock::time_point now) {
  if (line.size() < 3 || line[0] != '<' || line[2] != '>')
    return;  // not the journal's form: not the server's own line
  const char priority = line[1];
  const std::string_view text = line.substr(3);

  if (created_) {
    // The join line the server writes right after "Created channel": it ends with the name as it
    // is, which is the longest of the candidates that it ends with.
    std::optional<std::string> chosen;
    if (const std::optional<std::string_view> rest = afterPeer(text); rest && priority == '6') {
      const std::string_view full = *created_;
      std::vector<std::string_view> candidates{full};
      for (std::string_view suffix : createdSuffixes)
        if (full.ends_with(suffix))
          candidates.push_back(full.substr(0, full.size() - suffix.size()));
      for (std::string_view candidate : candidates) {
        if (text.ends_with(std::string(" joined channel ") + std::string(candidate))) {
          chosen = std::string(candidate);
          break;
        }
      }
    }
    if (chosen) {
      create(std::move(*chosen));
      created_.reset();
    } else {
      settle(createdAt_ + joinPatience);
    }
  }

  if (priority == '6' && text.starts_with("Created channel ")) {
    createdSinceCounted_ = true;
    created_ = std::string(text.substr(16));
    createdAt_ = now;
    return;
  }
  if (priority == '6' && text.starts_with("Channel ") && text.ends_with(" destroyed") && text.size() >= 18) {
    rooms_.erase(std::string(text.substr(8, text.size() - 18)));
    return;
  }
  if (priority == '4' && text.starts_with("Peer ") && text.ends_with(" timed out") &&
      isNumber(text.substr(5, text.size() - 15))) {
    ++counts_.timedOut;
    return;
  }
  if (priority == '4' && text.starts_with("Log: ") &&
      (text.ends_with(" lines dropped while standard output was blocked") ||
       text.find(" lines left out, over the limit of ") != std::string_view::npos)) {
    std::uint64_t lost = 0;
    const std::string_view number = text.substr(5, text.find(' ', 5) - 5);
    if (std::from_chars(number.data(), number.data() + number.size(), lost).ec == std::errc())
      counts_.linesLost += lost;
    return;
  }
  const std::optional<std::string_view> rest = afterPeer(text);
  if (!rest)
    return;
  if (priority == '4') {
    // At this priority no line carries a client's text at its end but these two.
    if (rest->ends_with(" disconnected"))
      ++counts_.peersDropped;
    else if (rest->find(" lost its connection, session kept for ") != std::string_view::npos)
      ++counts_.sessionsLost;
    return;
  }
  if (priority != '6' || endsInClientText(*rest))
    return;
  if (rest->ends_with(" disconnected"))
    ++counts_.peersLeft;
  else if (rest->find(" took its session back from ") != std::string_view::npos)
    ++counts_.sessionsResumed;
}

}  // namespace ostavin::supervise
