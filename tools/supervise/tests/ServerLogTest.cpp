/*
 * Tests the server-log relay: jsonLogLine turns one raw line into one JSON line with time, level
 * and message, and ServerLog moves bytes from one pipe to another in that form. The pipe tests
 * drive ServerLog by calling read with a time point, then write while wantsOutput holds, and use
 * wantsInput to see whether reading has stopped. Both pipes are nonblocking, so a read or write
 * with nothing to do returns at once instead of hanging the test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "ServerLog.h"

namespace ostavin::supervise {
namespace {

using std::chrono::milliseconds;

// 2026-12-18T05:00:00.042Z
const std::chrono::system_clock::time_point aTime =
    std::chrono::system_clock::time_point(std::chrono::seconds(1797570000)) + milliseconds(42);

// Builds the expected output with the text that aTime formats to; the message must already be
// escaped as JSON.
std::string logLine(const std::string& level, const std::string& message) {
  return R"({"time":"2026-12-18T05:00:00.042Z","level":")" + level + R"(","message":")" + message + "\"}\n";
}

TEST(ServerLog, EachLineIsOneJsonLineWithItsLevelAndNoEscapeByte) {
  // A leading "<3>" to "<7>" selects the level and is removed; with no such prefix the level is
  // info and the text stays as it is, as the "<8>x" case shows.
  const struct {
    const char* what;
    std::string line;
    std::string json;
  } cases[] = {
      {"the journal's form", "<6>0 | Peer connected from 127.0.0.1", logLine("info", "0 | Peer connected from 127.0.0.1")},
      {"an error", "<3>Failed to bind port 6123. Server halted.",
       logLine("error", "Failed to bind port 6123. Server halted.")},
      {"a warning", "<4>Peer 1 timed out", logLine("warning", "Peer 1 timed out")},
      {"a notice", "<5>Shutting down", logLine("notice", "Shutting down")},
      {"debug", "<7>0 | Peer ann requested channel list", logLine("debug", "0 | Peer ann requested channel list")},
      {"a terminal's line: colours dropped", "\033[1;37m[09:05:03] \033[0;31m0 | Peer ann disconnected",
       logLine("info", "[09:05:03] 0 | Peer ann disconnected")},
      {"quotes and the log's own escapes", R"(<6>0 | Peer  set name to "a\\x1b")",
       logLine("info", R"(0 | Peer  set name to \"a\\\\x1b\")")},
      {"control bytes that should not be there", "<6>a\tb\033c\x7f", logLine("info", R"(a\u0009b\u001bc\u007f)")},
      {"UTF-8 as it is, other bytes as text", "<6>h\xc3\xa9llo \xff\xc3", logLine("info", "h\xc3\xa9llo \\\\xff\\\\xc3")},
      {"a priority that is not one", "<8>x", logLine("info", "<8>x")},
      {"empty", "", logLine("info", "")},
  };
  for (const auto& c : cases) {
    const std::string json = jsonLogLine(c.line, aTime);
    EXPECT_EQ(json, c.json) << c.what;
    // A raw escape byte must be absent even where the exact expected line might hide it.
    EXPECT_EQ(json.find('\033'), std::string::npos) << c.what;
  }
}

// The pipe's bytes come in any pieces: lines are cut at their newlines, a line longer than the
// longest is cut there, and the last one is passed on at the end without its newline.
TEST(ServerLog, LinesInPiecesLongLinesAndTheEndOfThePipe) {
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe2(input, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_NONBLOCK | O_CLOEXEC), 0);
  ServerLog log(input[0], output[1]);
  // Reads once, then writes until nothing is pending, so the next taken() sees all output from
  // this piece.
  const auto put = [&](const std::string& bytes) {
    ASSERT_EQ(::write(input[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    log.read(aTime);
    while (log.wantsOutput())
      log.write();
  };
  const auto taken = [&] {
    std::string bytes(1 << 16, '\0');
    // On an empty nonblocking pipe read returns -1; max turns that into an empty string.
    bytes.resize(static_cast<std::size_t>(std::max<ssize_t>(::read(output[0], bytes.data(), bytes.size()), 0)));
    return bytes;
  };
  put("<6>one\n<4>tw");
  EXPECT_EQ(taken(), logLine("info", "one"));
  put("o\n");
  EXPECT_EQ(taken(), logLine("warning", "two"));
  put("<6>" + std::string(ServerLog::maxLine, 'x') + "\n");
  // "<6>" plus maxLine x's exceeds maxLine, so the first cut keeps the prefix and maxLine - 3 x's,
  // and the leftover "xxx" line has no prefix and becomes info.
  EXPECT_EQ(taken(), logLine("info", std::string(ServerLog::maxLine - 3, 'x')) + logLine("info", "xxx"));
  put("<5>last, unfinished");
  // No newline yet, so the partial line is held back.
  EXPECT_EQ(taken(), "");
  ::close(input[1]);
  // The closed write end gives end of pipe: the held line is released and input is no longer
  // wanted.
  log.read(aTime);
  EXPECT_FALSE(log.wantsInput());
  log.write();
  EXPECT_EQ(taken(), logLine("notice", "last, unfinished"));
  ::close(input[0]);
  ::close(output[0]);
  ::close(output[1]);
}

// Standard output that nobody reads: the pipe is no longer read once enough waits, and it is the
// server that holds its lines back; nothing grows without bound.
TEST(ServerLog, AStalledOutputStopsTheReading) {
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe2(input, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_NONBLOCK | O_CLOEXEC), 0);
  ServerLog log(input[0], output[1]);
  const std::string line = "<6>" + std::string(200, 'y') + "\n";
  // Each round offers 20 lines of 204 bytes; output is never read, so its pipe fills, and 2000
  // rounds bound the loop if reading never stops.
  for (int round = 0; round < 2000 && log.wantsInput(); ++round) {
    std::string burst;
    for (int i = 0; i < 20; ++i)
      burst += line;
    // Once the input pipe is full too, this write can be partial or fail, so its result is not
    // checked.
    [[maybe_unused]] const ssize_t written = ::write(input[1], burst.data(), burst.size());
    log.read(aTime);
    log.write();
  }
  EXPECT_FALSE(log.wantsInput()) << "still reading";
  // Pending output remains because the full output pipe cannot accept it.
  EXPECT_TRUE(log.wantsOutput());
  for (int fd : {input[0], input[1], output[0], output[1]})
    ::close(fd);
}

}  // namespace
}  // namespace ostavin::supervise
