// What reaches the terminal from the network: control sequences must arrive as visible text.

#include <gtest/gtest.h>

#include "TerminalText.h"

namespace ostavin::cli {
namespace {

TEST(TerminalText, ControlBytesAndBrokenUtf8BecomeVisibleEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", "hello, world!", "hello, world!"},
      {"colour change", "\x1B[31mred", "\\x1B[31mred"},
      {"window title and bell", "\x1B]0;pwned\x07", "\\x1B]0;pwned\\x07"},
      {"carriage return, newline, NUL", std::string("a\rb\nc\0e", 7), "a\\x0Db\\x0Ac\\x00e"},
      {"tabs to the next stop of 8, escapes 4 columns wide", "\tx\ty\x01\tz",
       std::string(8, ' ') + "x" + std::string(7, ' ') + "y\\x01" + std::string(3, ' ') + "z"},
      {"delete", "x\x7F", "x\\x7F"},
      {"UTF-8 letters, symbols, emoji", "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80",
       "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80"},
      {"C1 control sequence introducer, 8-bit",
       "\x9B"
       "2J",
       "\\x9B2J"},
      {"C1 control sequence introducer, UTF-8",
       "\xC2\x9B"
       "2J",
       "\\xC2\\x9B2J"},
      {"overlong NUL", "\xC0\x80", "\\xC0\\x80"},
      {"cut-off sequence", "\xE2\x9C", "\\xE2\\x9C"},
      {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(printable(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace ostavin::cli
