#include <gtest/gtest.h>

#include "log/Log.h"

namespace ostavin {
namespace {

std::string prefixAt(int hour, int minute, int second) {
  std::tm time{};
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  char prefix[logPrefixLength];
  formatLogPrefix(prefix, time);
  return std::string(prefix, sizeof prefix);
}

TEST(LogPrefix, IsWhiteBracketedTimeWithTwoDigitFields) {
  EXPECT_EQ(prefixAt(0, 0, 0), "\033[1;37m[00:00:00] ");
  EXPECT_EQ(prefixAt(9, 5, 3), "\033[1;37m[09:05:03] ");
  EXPECT_EQ(prefixAt(23, 59, 59), "\033[1;37m[23:59:59] ");
  EXPECT_EQ(prefixAt(12, 0, 60), "\033[1;37m[12:00:60] ");  // leap second
}

TEST(LogColors, FollowTheClassicPalette) {
  EXPECT_EQ(colorCode(LogColor::Green), "\033[0;32m");
  EXPECT_EQ(colorCode(LogColor::Red), "\033[0;31m");
  EXPECT_EQ(colorCode(LogColor::DarkGray), "\033[1;30m");
  EXPECT_EQ(colorCode(LogColor::LightRed), "\033[1;31m");
  EXPECT_EQ(colorCode(LogColor::LightYellow), "\033[1;33m");
  EXPECT_EQ(colorCode(LogColor::White), "\033[1;37m");
}

TEST(ClientTextInLog, ControlBytesAndBackslashAreEscapedEverythingElseKept) {
  struct Case {
    std::string bytes;
    std::string logged;
  };
  const Case cases[] = {
      {"plain name", "plain name"},
      {"\033[2J", "\\x1b[2J"},
      {"two\nlines", "two\\x0alines"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"back\\x1b", "back\\\\x1b"},            // a literal \x1b cannot pass for an escape
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // bytes above 0x7F stay as they are
  };
  for (const Case& c : cases) {
    std::string out;
    appendLogPart(out, ClientText{c.bytes});
    EXPECT_EQ(out, c.logged) << c.bytes;
  }
}

TEST(LogParts, NumbersAreDecimalWithoutLeadingZeros) {
  std::string out;
  appendLogPart(out, std::uint16_t{7});
  appendLogPart(out, std::string_view(" | "));
  appendLogPart(out, std::int64_t{65536});
  EXPECT_EQ(out, "7 | 65536");
}

} // namespace
} // namespace ostavin
