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

// Appends bytes 0x00-0x1F and 0x7F as \xHH and a backslash as \\, everything else unchanged.
void appendClientText(std::string& out, std::string_view bytes);

inline void appendLogPart(std::string& out, std::string_view text) { out += text; }
inline void appendLogPart(std::string& out, ClientText text) { appendClientText(out, text.bytes); }
template <std::integral Number>
void appendLogPart(std::string& out, Number value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Writes one finished line to standard output: prefix with the current local time, colour,
// text, newline; then flushes, so a terminated server leaves no line unwritten.
void writeLogLine(LogColor color, std::string_view text);

} // namespace ostavin
