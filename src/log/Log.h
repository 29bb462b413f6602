#pragma once

#include <charconv>
#include <concepts>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "Limits.h"
#include "log/Journal.h"
#include "log/LogColor.h"
#include "log/LogEvent.h"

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

// The server's one console output: a line per event on standard output, prefixed with the local
// time, in the colour of its kind. Each line is composed whole in one reused buffer and written
// with one call, so lines are never cut or interleaved. On the journal's stream (a systemd service)
// a line is its priority and its text instead, without time or colours (Journal.h).
//
// On a terminal or a file a write blocks until the line is out. On a pipe or a socket, once
// queueWhenBlocked() was called, the log never blocks its caller: what the output does not take at
// once waits in a bounded queue, in order, until the owner sees the output ready and calls
// writeQueued(). When the queue is full, whole lines are dropped and counted; once it has room
// again a line tells how many.
class Log {
public:
  // `output` is standard output; tests give another descriptor.
  explicit Log(bool enabled, int output = 1)
      : enabled_(enabled), output(output), journal_(enabled && isJournalStream(output)) {
    line.reserve(4096);
    notice.reserve(128);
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

  // Switches a pipe or socket output to the queue; other outputs keep blocking writes. Returns
  // whether the queue is in use.
  bool queueWhenBlocked();
  // The output to watch for room while bytes are queued.
  int outputHandle() const { return output; }
  bool hasQueued() const { return queueHead != queueEnd; }
  // Writes queued bytes until the output takes no more.
  void writeQueued();
  // Lines dropped since the last report of them.
  std::uint64_t droppedLines() const { return dropped; }

private:
  enum class Output : std::uint8_t { Blocking, Pipe, Socket };

  // Fills in the time and colour of a line composed behind room left for them, and ends it.
  void seal(std::string& composed, LogEvent event) const;
  void writeWhole(std::string_view bytes);  // blocks until written or failed
  void offer(std::string_view bytes);       // writes what the output takes at once, queues the rest
  bool enqueue(std::string_view bytes);
  void reportDropped();
  // One write without blocking: bytes taken, 0 when the output is full, -1 when it failed.
  long writeSome(std::string_view bytes);

  bool enabled_;
  int output;
  bool journal_;  // the output is the journal's stream
  Output kind = Output::Blocking;
  std::string line;           // reused for every line
  std::string notice;         // the line that reports dropped lines
  std::vector<char> queue;    // logQueueBytes, allocated once when the queue comes into use
  std::size_t queueHead = 0;  // first byte not yet written; a line's unwritten rest stays here
  std::size_t queueEnd = 0;
  std::uint64_t dropped = 0;  // lines dropped since the last report
};

}  // namespace ostavin
