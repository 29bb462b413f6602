#pragma once
// What the supervisor learns from the server's log lines, as they come through its pipe in the
// journal's form ("<6>Created channel lobby"): the channels the server holds, for the Agones list
// `rooms`, and counts of events the server's status line does not carry, for the metrics.
//
// Only lines whose text the server writes itself are read; a client's bytes cannot pass for one.
// Lines a client can shape begin with the peer's ID ("7 | Peer ann ..."), and their client text
// is escaped, never a newline. A channel's name is kept as the log writes it: its printable
// UTF-8 as it is, a backslash as \\, any other byte as \xHH (README, "The log"). That is text, as an
// Agones list value must be, and still tells every two names apart.
//
// "Created channel NAME, hidden" cannot be told from a channel named "NAME, hidden" by that line
// alone; the line the server writes right after it, "ID | Peer ann joined channel NAME", ends with
// the name itself, and decides.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace ostavin::supervise {

struct LogCounts {
  std::uint64_t peersLeft = 0;        // a peer left on its own: a goodbye or a clean close (info)
  std::uint64_t peersDropped = 0;     // a peer was made to leave or was lost (warning)
  std::uint64_t timedOut = 0;         // "Peer N timed out"
  std::uint64_t sessionsLost = 0;     // a revision-4 connection ended, its session kept
  std::uint64_t sessionsResumed = 0;  // a session taken back on a new connection
  std::uint64_t linesLost = 0;        // the server's own count of lines it left out or dropped

  bool operator==(const LogCounts&) const = default;
};

class ServerEvents {
public:
  using Clock = std::chrono::steady_clock;
  // How long a "Created channel" line waits for the join line behind it before its name is taken
  // without it (the server writes both at once; only a line lost in between keeps it waiting).
  static constexpr std::chrono::milliseconds joinPatience{100};

  // One line as the server wrote it on the journal's stream, without its newline.
  void line(std::string_view line, Clock::time_point now);
  // The number of channels of the server's status line. Lines the server left out (over its rate
  // limit) can leave a destroyed channel in rooms(); when two status lines in a row say there are
  // none, with no channel created in between, rooms() is emptied. (A status line read after the
  // log line of a channel created after it was sent cannot do so: that creation was heard since
  // the status line before.)
  void counted(std::uint64_t channels);
  // Settles a created channel whose join line has not come within joinPatience.
  void settle(Clock::time_point now);
  std::optional<Clock::time_point> due() const;

  // The channels the server holds, hidden ones included, by their names as the log writes them.
  const std::set<std::string>& rooms() const { return rooms_; }
  const LogCounts& counts() const { return counts_; }

private:
  void create(std::string name);

  std::set<std::string> rooms_;
  LogCounts counts_;
  std::optional<std::string> created_;  // the text after "Created channel ", awaiting its join line
  bool noneCounted_ = false;             // the last status line said no channels
  bool createdSinceCounted_ = false;     // a channel was created since the last status line
  Clock::time_point createdAt_{};
};

}  // namespace ostavin::supervise
