#pragma once

#include <charconv>
#include <concepts>
#include <ctime>
#include <string>
#include <string_view>

#include "log/LogColor.h"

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
// time, in the colour of its kind. Lines are composed in one reused buffer.
class Log {
public:
  explicit Log(bool enabled) : enabled_(enabled) { line.reserve(1024); }

  bool enabled() const { return enabled_; }

  // One line from its parts: server text, numbers, or ClientText.
  template <typename... Parts>
  void write(LogColor color, const Parts&... parts) {
    if (!enabled_)
      return;
    line.clear();
    (appendLogPart(line, parts), ...);
    writeLine(color, line);
  }

  // A line built piece by piece: start it, append to the returned text, then finish it.
  std::string& startLine() {
    line.clear();
    return line;
  }
  void finishLine(LogColor color) {
    if (enabled_)
      writeLine(color, line);
  }

private:
  // Prefix with the current local time, colour, text, newline; flushed at once, so a terminated
  // server leaves no line unwritten.
  void writeLine(LogColor color, std::string_view text);

  bool enabled_;
  std::string line;  // reused for every line
};

} // namespace ostavin
