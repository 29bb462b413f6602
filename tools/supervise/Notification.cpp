/*
 * Reads one notify datagram line by line, splitting each at its first '='. READY, WATCHDOG and
 * STATUS go straight into the Notification. The five figures are read through a table of member
 * pointers into a local ServerFigures, which is published only when every one of them was read as
 * a whole number.
 */
#include "Notification.h"

#include <charconv>

namespace ostavin::supervise {
namespace {

// The whole text must be a number: "12" passes, while "", "12x", "-3" and a value past 64 bits
// fail.
bool readNumber(std::string_view text, std::uint64_t& value) {
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && failure == std::errc() && end == text.data() + text.size();
}

}  // namespace

Notification readNotification(std::string_view datagram) {
  Notification notification;
  ServerFigures figures;
  struct {
    std::string_view name;
    std::uint64_t ServerFigures::*field;
    bool seen = false;
  } named[] = {
      {"X_OSTAVIN_PEERS", &ServerFigures::peers},
      {"X_OSTAVIN_CHANNELS", &ServerFigures::channels},
      {"X_OSTAVIN_MESSAGES_IN", &ServerFigures::messagesIn},
      {"X_OSTAVIN_MESSAGES_OUT", &ServerFigures::messagesOut},
      {"X_OSTAVIN_SLOW_RECEIVERS_DROPPED", &ServerFigures::slowReceiversDropped},
  };
  while (!datagram.empty()) {
    const std::size_t newline = datagram.find('\n');
    const std::string_view line = datagram.substr(0, newline);
    datagram = newline == std::string_view::npos ? std::string_view() : datagram.substr(newline + 1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
      continue;
    const std::string_view name = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (name == "READY")
      notification.ready = notification.ready || value == "1";
    else if (name == "WATCHDOG")
      notification.watchdog = notification.watchdog || value == "1";
    else if (name == "STATUS")
      notification.status = std::string(value);
    for (auto& figure : named) {
      if (name == figure.name)
        figure.seen = readNumber(value, figures.*figure.field);
    }
  }
  bool all = true;
  for (const auto& figure : named)
    all = all && figure.seen;
  if (all)
    notification.figures = figures;
  return notification;
}

}  // namespace ostavin::supervise
