/*
 * Splits a raw log line into colour and text when it has the timestamped format; otherwise only
 * raw is set.
 */
#include "LogLine.h"

namespace ostavin::test {

LogLine parseLogLine(std::string raw) {
  LogLine line;
  line.raw = raw;
  // "\033[1;37m[HH:MM:SS] " then a 7-byte colour code, then the text.
  static const std::string white = "\033[1;37m[";
  // Byte layout: the 8-byte prefix, HH:MM:SS at offsets 8 to 15, "] " at 16, the 7-byte code at
  // 18, and the text from 25.
  if (raw.size() < 25 || raw.compare(0, white.size(), white) != 0 || raw[10] != ':' || raw[13] != ':' ||
      raw.compare(16, 2, "] ") != 0)
    return line;
  std::string_view code = std::string_view(raw).substr(18, 7);
  for (int color = 0; color < 16; ++color)
    if (logColorCodes[color] == code)
      line.color = static_cast<LogColor>(color);
  line.text = raw.substr(25);
  return line;
}

}  // namespace ostavin::test
