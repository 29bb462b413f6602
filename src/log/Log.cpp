#include "log/Log.h"

#include <cstdio>

namespace ostavin {

namespace {

void writeTwoDigits(char* out, int value) {
  out[0] = static_cast<char>('0' + (value / 10) % 10);
  out[1] = static_cast<char>('0' + value % 10);
}

} // namespace

void formatLogPrefix(char (&out)[logPrefixLength], const std::tm& localTime) {
  std::string_view white = colorCode(LogColor::White);
  white.copy(out, white.size());
  char* clock = out + white.size();
  clock[0] = '[';
  writeTwoDigits(clock + 1, localTime.tm_hour);
  clock[3] = ':';
  writeTwoDigits(clock + 4, localTime.tm_min);
  clock[6] = ':';
  writeTwoDigits(clock + 7, localTime.tm_sec);
  clock[9] = ']';
  clock[10] = ' ';
}

void appendClientText(std::string& out, std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[4] = {'\\', 'x', hex[byte >> 4], hex[byte & 0xF]};
      out.append(escaped, 4);
    } else if (c == '\\') {
      out += "\\\\"; // keeps the escaped form unambiguous
    } else {
      out += c;
    }
  }
}

void Log::writeLine(LogColor color, std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm localTime{};
  localtime_r(&now, &localTime);
  char prefix[logPrefixLength];
  formatLogPrefix(prefix, localTime);
  std::string_view code = colorCode(color);
  std::fwrite(prefix, 1, sizeof prefix, stdout);
  std::fwrite(code.data(), 1, code.size(), stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

} // namespace ostavin
