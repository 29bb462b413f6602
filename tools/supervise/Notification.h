#pragma once
// What the server says on its notify socket, as systemd would read it: one datagram of
// newline-separated assignments (READY=1, STATUS=..., WATCHDOG=1), and the server's own figures
// beside the status line (X_OSTAVIN_PEERS=3 and so on, src/net/ServiceNotify.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostavin::supervise {

struct ServerFigures {
  std::uint64_t peers = 0;
  std::uint64_t channels = 0;
  std::uint64_t messagesIn = 0;  // totals since the server started
  std::uint64_t messagesOut = 0;
  std::uint64_t slowReceiversDropped = 0;

  bool operator==(const ServerFigures&) const = default;
};

struct Notification {
  bool ready = false;                    // READY=1: the server listens
  bool watchdog = false;                 // WATCHDOG=1: its loop is alive
  std::optional<std::string> status;     // STATUS=: the line for a person
  std::optional<ServerFigures> figures;  // all five figures, or none: a partial set is not the truth

  bool operator==(const Notification&) const = default;
};

// Reads one datagram. Unknown assignments, lines without '=' and figures that are not whole
// decimal numbers are passed over, as systemd passes over what it does not know.
Notification readNotification(std::string_view datagram);

}  // namespace ostavin::supervise
