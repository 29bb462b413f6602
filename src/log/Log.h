#pragma once

#include <charconv>
#include <chrono>
#include <concepts>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "Limits.h"
#include "RateBudget.h"
#include "log/Journal.h"
#include "log/LogColor.h"
#include "log/LogEvent.h"
#include "net/OutputStream.h"

namespace ostavin {

// Bytes that came from a client (names, channel names). In a log line their control bytes are
// escaped so that a client can neither forge lines nor drive the operator's terminal.
struct ClientText {
  std::string_view bytes;
};

// "\033[1;37m[HH:MM:SS] ": the white time prefix of every line; 18 bytes.
inline constexpr std::size_t logPrefixLength = 18;
void formatLogPrefix(char (&out)[logPrefixLength], const std::tm& localTime);

// Appends client bytes for a log line: valid printable UTF-8 unchanged, a backslash as \\, and as
// \xHH each byte of 0x00-0x1F, 0x7F, C1 controls (raw or UTF-8), the bidirectional marks and
// overrides, and any byte that is not part of valid UTF-8.
void appendClientText(std::string& out, std::string_view bytes);

inline void appendLogPart(std::string& out, std::string_view text) { out += text; }
inline void appendLogPart(std::string& out, ClientText text) { appendClientText(out, text.bytes); }
template <std::integral Number>
void appendLogPart(std::string& out, Number value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}
inline void appendLogPart(std::string& out, PeerId id) { appendLogPart(out, number(id)); }

// The server's one console output: a line per event on standard output, prefixed with the local
// time, in the colour of its kind. Each line is composed whole in one reused buffer and written
// with one call, so lines are never cut or interleaved. On the journal's stream (a systemd service)
// a line is its priority and its text instead, without time or colours (Journal.h).
//
// On a file a write goes out at once. On a terminal, a pipe or a socket, once queueWhenBlocked()
// was called, the log never blocks its caller: what the output does not take at once waits in a
// bounded queue, in order, until the owner sees the output ready and calls writeQueued(). When the
// queue is full, whole lines are dropped and counted; once it has room again a line tells how many.
//
// Whatever the output, at most logLinesPerSecond lines a second are written (with a burst of
// logLineBurst): clients can make the server log, and the log must not become the way to fill a
// disk. Lines over the limit are counted, and the next line that may be written tells how many.
class Log {
public:
  using Duration = std::chrono::milliseconds;

  // `output` is standard output; tests give another descriptor.
  explicit Log(bool enabled, int output = 1)
      : enabled_(enabled), output(output), journal_(enabled && isJournalStream(output)) {
    line.reserve(4096);
    notice.reserve(128);
    limitNotice.reserve(128);
    entry.reserve(journal_ ? 512 : 0);
  }

  bool enabled() const { return enabled_; }

  // One line from its parts: server text, numbers, or ClientText.
  template <typename... Parts>
  void write(LogEvent event, const Parts&... parts) {
    if (!enabled_)
      return;
    std::string& text = startLine();
    (appendLogPart(text, parts), ...);
    finishLine(event);
  }

  // A line built piece by piece: start it, append to the returned text, then finish it.
  std::string& startLine() {
    line.assign(logPrefixLength + logColorLength, ' ');  // filled in when the line is finished
    return line;
  }
  void finishLine(LogEvent event);

  // Lines written between these two are one entry on the journal (a diagnostic of several lines),
  // joined by "; " in the priority of the first; elsewhere they stay lines of their own.
  void beginEntry() { grouping_ = journal_; }
  void endEntry();

  // The time, as the owner's clock reads it: the uptime for the line budget, the calendar time for
  // the prefix of each line. The owner sets it as time passes.
  void setNow(Duration now, std::time_t wall) {
    this->now = now;
    this->wall = wall;
  }

  // Switches a terminal, pipe or socket output to the queue; a file keeps its ordinary writes.
  // Returns whether the queue is in use.
  bool queueWhenBlocked();
  // The output to watch for room while bytes are queued.
  int outputHandle() const { return output.handle(); }
  bool hasQueued() const { return queueHead != queueEnd; }
  // Writes queued bytes until the output takes no more.
  void writeQueued();
  // At the end: one more try at what is queued, without waiting.
  void flushQueued() { writeQueued(); }
  // Lines dropped since the last report of them.
  std::uint64_t droppedLines() const { return dropped; }
  // Bytes of every line composed so far, written or not: what a client's request made the log do.
  std::uint64_t composedBytes() const { return composed; }
  // Lines left out over the line budget since the last report of them.
  std::uint64_t linesOverLimit() const { return overLimit; }

private:
  // Fills in the time and colour of a line composed behind room left for them, and ends it.
  void seal(std::string& composed, LogEvent event) const;
  void emit(std::string_view bytes);   // to the output, through the queue when there is one
  void offer(std::string_view bytes);  // writes what the output takes at once, queues the rest
  bool enqueue(std::string_view bytes);
  void reportDropped();
  void reportOverLimit();

  bool enabled_;
  OutputStream output;
  bool journal_;              // the output is the journal's stream
  bool grouping_ = false;     // on the journal, between beginEntry() and endEntry()
  std::string entry;          // the entry being gathered there, sealed, without its newline
  bool queueing = false;      // the output never blocks: what it does not take waits in the queue
  std::string line;           // reused for every line
  std::string notice;         // the line that reports dropped lines
  std::string limitNotice;    // the line that reports lines over the budget
  std::vector<char> queue;    // logQueueBytes, allocated once when the queue comes into use
  std::size_t queueHead = 0;  // first byte not yet written; a line's unwritten rest stays here
  std::size_t queueEnd = 0;
  std::uint64_t dropped = 0;  // lines dropped since the last report
  RateBudget lineBudget{logLinesPerSecond, logLineBurst};
  std::uint64_t overLimit = 0;  // lines left out over the budget since the last report
  std::uint64_t composed = 0;
  Duration now{0};
  std::time_t wall = 0;
};

}  // namespace ostavin
