// What reaches the terminal from the network: control sequences must arrive as visible text.

#include <gtest/gtest.h>

#include "TerminalText.h"

namespace ostavin::cli {
namespace {

// printable passes printable ASCII and well-formed UTF-8 through and writes every other byte as
// \xHH in uppercase hex, one escape per byte of a malformed sequence. Tabs go to the next multiple
// of 8 columns, each escape counting 4: in "\tx\ty\x01\tz", x lands at column 8, y at 16, \x01
// fills 17 to 20, and the last tab adds 3 spaces to reach 24.
TEST(TerminalText, ControlBytesAndBrokenUtf8BecomeVisibleEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The string constructed with a length of 7 keeps the embedded NUL and the byte after it.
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

// isBinary is true for data holding a NUL byte or bytes that are not UTF-8, while escape sequences
// alone stay text and empty input is not binary. hexSummary gives the byte count ("byte" for one),
// then lowercase hex of at most the first 16 bytes, then a trailing mark when there are more.
TEST(TerminalText, BinaryDataIsToldFromTextAndShownShortInHex) {
  struct Case {
    const char* name;
    std::string in;
    bool binary;
    std::string summary;
  };
  const Case cases[] = {
      {"text", "hi there", false, "[8 bytes: 68 69 20 74 68 65 72 65]"},
      {"text with escapes is still text", "\x1B[2J", false, "[4 bytes: 1b 5b 32 4a]"},
      {"UTF-8", "h\xC3\xA9", false, "[3 bytes: 68 c3 a9]"},
      {"a position: a NUL byte", std::string("\x2C\x01\x10\x00", 4), true, "[4 bytes: 2c 01 10 00]"},
      {"not UTF-8", "\x96\xFF", true, "[2 bytes: 96 ff]"},
      {"one byte", std::string(1, '\0'), true, "[1 byte: 00]"},
      {"empty", "", false, "[0 bytes:]"},
      {"long: the first 16 bytes", std::string(20, '\xC3'), true,
       "[20 bytes: c3 c3 c3 c3 c3 c3 c3 c3 c3 c3 c3 c3 c3 c3 c3 c3 \xE2\x80\xA6]"},
  };
  // The summary is checked for text too, not only for data judged binary.
  for (const Case& c : cases) {
    EXPECT_EQ(isBinary(c.in), c.binary) << c.name;
    EXPECT_EQ(hexSummary(c.in), c.summary) << c.name;
  }
}

}  // namespace
}  // namespace ostavin::cli
