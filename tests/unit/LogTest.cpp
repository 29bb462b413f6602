#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestServer.h"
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

TEST(ClientTextInLog, ControlsDirectionMarksAndInvalidUtf8AreEscapedValidTextKept) {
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
      {"back\\x1b", "back\\\\x1b"},  // a literal \x1b cannot pass for an escape
      // Names in any language stay readable.
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"\xd0\x98\xd0\xb3\xd1\x80\xd0\xb0", "\xd0\x98\xd0\xb3\xd1\x80\xd0\xb0"},  // Cyrillic
      {"\xe5\x90\x8d\xe5\x89\x8d", "\xe5\x90\x8d\xe5\x89\x8d"},                  // CJK
      {"\xd8\xb9\xd9\x84\xd9\x8a", "\xd8\xb9\xd9\x84\xd9\x8a"},                  // Arabic
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                                  // 4-byte emoji
      {"\xc2\xa0\xc2\xa0", "\xc2\xa0\xc2\xa0"},                                  // U+00A0, just past C1
      {"\xe2\x80\x8d\xe2\x80\xaf", "\xe2\x80\x8d\xe2\x80\xaf"},                  // U+200D, U+202F: next to the marks
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},                                  // U+10FFFF, the last code point
      // C1 controls, raw and encoded: 0x9B is CSI on terminals that take 8-bit controls.
      {"\x9b"
       "2J",
       "\\x9b2J"},
      {"a\x80z\x9f", "a\\x80z\\x9f"},
      {"\xc2\x9b"
       "2J",
       "\\xc2\\x9b2J"},
      {"\xc2\x80\xc2\x85\xc2\x9f", "\\xc2\\x80\\xc2\\x85\\xc2\\x9f"},
      // Marks that reorder the text around them: every byte of the sequence.
      {"a\xe2\x80\xae"
       "cba",
       "a\\xe2\\x80\\xaecba"},                                         // U+202E
      {"\xe2\x80\xaa\xe2\x80\xac", "\\xe2\\x80\\xaa\\xe2\\x80\\xac"},  // U+202A, U+202C
      {"\xe2\x81\xa6\xe2\x81\xa9", "\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},  // U+2066, U+2069
      {"\xe2\x80\x8e\xe2\x80\x8f", "\\xe2\\x80\\x8e\\xe2\\x80\\x8f"},  // U+200E, U+200F
      {"\xd8\x9c", "\\xd8\\x9c"},                                      // U+061C
      // Not UTF-8: each byte that belongs to no valid sequence, then on with the next byte.
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong '/'
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},           // overlong in three bytes
      {"\xf0\x82\x82\xac", "\\xf0\\x82\\x82\\xac"},  // overlong in four bytes
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // surrogate U+D800
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", "\\xf8\\x88\\x80\\x80\\x80"},
      {"\xfe\xff", "\\xfe\\xff"},
      {"cut\xe2\x80", "cut\\xe2\\x80"},   // cut short at the end
      {"\xe2\x80z", "\\xe2\\x80z"},       // cut short by ASCII
      {"\xe2\xc3\xa9", "\\xe2\xc3\xa9"},  // cut short by a valid sequence, which stays
      {"\xc3", "\\xc3"},
  };
  for (const Case& c : cases) {
    std::string out;
    appendLogPart(out, ClientText{c.bytes});
    EXPECT_EQ(out, c.logged) << ::testing::PrintToString(c.bytes);
  }
}

TEST(LogParts, NumbersAreDecimalWithoutLeadingZeros) {
  std::string out;
  appendLogPart(out, std::uint16_t{7});
  appendLogPart(out, std::string_view(" | "));
  appendLogPart(out, std::int64_t{65536});
  EXPECT_EQ(out, "7 | 65536");
}

std::vector<test::LogLine> splitLines(const std::string& bytes) {
  std::vector<test::LogLine> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(test::parseLogLine(bytes.substr(start, end - start)));
  EXPECT_EQ(start, bytes.size()) << "a line without its end";
  return lines;
}

// Everything the pipe holds right now.
std::string drain(int fd) {
  std::string bytes;
  char chunk[65536];
  for (ssize_t count; (count = ::read(fd, chunk, sizeof chunk)) > 0;)
    bytes.append(chunk, static_cast<std::size_t>(count));
  return bytes;
}

TEST(LogOutput, ToAFileLinesAreWrittenWholeAndAtOnce) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  Log log(true, ::fileno(file));
  EXPECT_FALSE(log.queueWhenBlocked()) << "a file keeps blocking writes";
  log.write(LogEvent::Join, "peer ", 7, " named ", ClientText{"a\x1b"});
  log.startLine() += "built";
  log.finishLine(LogEvent::ChannelDestroyed);
  EXPECT_FALSE(log.hasQueued());

  std::string bytes(4096, '\0');
  bytes.resize(::pread(::fileno(file), bytes.data(), bytes.size(), 0));
  std::vector<test::LogLine> lines = splitLines(bytes);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].color, LogColor::Cyan);
  EXPECT_EQ(lines[0].text, "peer 7 named a\\x1b");
  EXPECT_EQ(lines[1].color, LogColor::LightRed);
  EXPECT_EQ(lines[1].text, "built");
  std::fclose(file);
}

TEST(LogOutput, ToAFullPipeLinesWaitInOrderAndThoseOverTheQueueAreCounted) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
  ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  Log log(true, ends[1]);
  ASSERT_TRUE(log.queueWhenBlocked());

  // Far more than the pipe and the queue hold together, in lines of uneven length, at the rate the
  // line budget allows.
  const int count = 4000;
  for (int number = 0; number < count; ++number) {
    log.setNow(std::chrono::milliseconds(number * 1000 / std::int64_t{logLinesPerSecond}), 0);
    log.write(LogEvent::NameChange, "line ", number, " ", std::string_view("abcdefghijklmnopqrstuvwxyz", number % 27),
              std::string(64, '.'));
  }
  EXPECT_TRUE(log.hasQueued());
  EXPECT_GT(log.droppedLines(), 0u);

  // The reader reads in pieces: the queue goes out as the pipe takes it, lines cut at any byte.
  std::string bytes;
  auto readAll = [&] {
    for (int round = 0; round < 10000 && log.hasQueued(); ++round) {
      bytes += drain(ends[0]);
      log.writeQueued();
    }
    EXPECT_FALSE(log.hasQueued());
    bytes += drain(ends[0]);
  };
  readAll();
  log.write(LogEvent::ChannelList, "after");
  readAll();

  std::vector<test::LogLine> lines = splitLines(bytes);
  ASSERT_GE(lines.size(), 3u);
  const std::size_t written = lines.size() - 2;
  for (std::size_t number = 0; number < written; ++number) {
    EXPECT_EQ(lines[number].color, LogColor::Yellow);
    ASSERT_EQ(lines[number].text, "line " + std::to_string(number) + " " +
                                      std::string("abcdefghijklmnopqrstuvwxyz", number % 27) + std::string(64, '.'));
  }
  EXPECT_EQ(lines[written].color, LogColor::White);
  EXPECT_EQ(lines[written].text,
            "Log: " + std::to_string(count - written) + " lines dropped while standard output was blocked");
  EXPECT_EQ(lines[written + 1].text, "after");
  EXPECT_EQ(log.droppedLines(), 0u);
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(LogOutput, APipeWithoutReaderLosesTheLinesAndNothingElse) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
  ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  Log log(true, ends[1]);
  ASSERT_TRUE(log.queueWhenBlocked());
  for (int number = 0; number < 200; ++number)
    log.write(LogEvent::NameChange, "line ", number, std::string(64, '.'));
  ASSERT_TRUE(log.hasQueued());

  auto previous = std::signal(SIGPIPE, SIG_IGN);
  ::close(ends[0]);
  log.writeQueued();
  EXPECT_FALSE(log.hasQueued()) << "nothing waits for a reader that has gone";
  log.write(LogEvent::NameChange, "unread");
  EXPECT_FALSE(log.hasQueued());
  std::signal(SIGPIPE, previous);
  ::close(ends[1]);
}

// Lines written past the budget are left out and counted; the first line the budget allows again
// is preceded by the count.
TEST(LogBudget, ABurstThenTheSteadyRateAndOneLineCountsWhatWasLeftOut) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  Log log(true, ::fileno(file));
  log.setNow(std::chrono::milliseconds(0), 0);
  for (std::uint64_t number = 0; number < logLineBurst + 100; ++number)
    log.write(LogEvent::Join, "burst ", number);
  EXPECT_EQ(log.linesOverLimit(), 100u);
  log.setNow(std::chrono::milliseconds(1000), 0);
  for (std::uint64_t number = 0; number < logLinesPerSecond + 1; ++number)
    log.write(LogEvent::ChannelList, "later ", number);

  std::string bytes(1 << 20, '\0');
  bytes.resize(static_cast<std::size_t>(::pread(::fileno(file), bytes.data(), bytes.size(), 0)));
  std::vector<test::LogLine> lines = splitLines(bytes);
  ASSERT_EQ(lines.size(), logLineBurst + 1 + logLinesPerSecond);
  EXPECT_EQ(lines[logLineBurst - 1].text, "burst " + std::to_string(logLineBurst - 1));
  EXPECT_EQ(lines[logLineBurst].color, LogColor::White);
  EXPECT_EQ(lines[logLineBurst].text, "Log: 100 lines left out, over the limit of 200 lines a second");
  EXPECT_EQ(lines[logLineBurst + 1].text, "later 0");
  EXPECT_EQ(lines.back().text, "later " + std::to_string(logLinesPerSecond - 1));
  EXPECT_EQ(log.linesOverLimit(), 1u) << "the last one";
  std::fclose(file);
}

// The pipe's own description stays as it was: other writers of it (standard error under 2>&1, the
// shell after the server) still block as they expect.
TEST(LogOutput, APipeIsWrittenWithoutWaitingAndKeepsItsBlockingModeForItsOtherWriters) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  {
    Log log(true, ends[1]);
    ASSERT_TRUE(log.queueWhenBlocked());
    for (int number = 0; number < 200; ++number)
      log.write(LogEvent::NameChange, "line ", number, std::string(64, '.'));
    EXPECT_TRUE(log.hasQueued()) << "the pipe is full and the log went on";
    EXPECT_EQ(::fcntl(ends[1], F_GETFL) & O_NONBLOCK, 0);
  }
  EXPECT_EQ(::fcntl(ends[1], F_GETFL) & O_NONBLOCK, 0);
  ::close(ends[0]);
  ::close(ends[1]);
}

// A terminal whose output is stopped (Ctrl-S, a slow remote session) takes nothing: the log writes
// on regardless, queueing and then counting what it cannot write, and the terminal's own
// description stays blocking. The writer runs in a child process, so that a write that waits for
// the terminal shows as a child that never ends, within a bound.
TEST(LogOutput, ATerminalThatIsNotReadNeverHoldsTheWriterUp) {
  int master = -1;
  int terminal = -1;
  ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(master);
    Log log(true, terminal);
    if (!log.queueWhenBlocked())
      ::_exit(2);
    for (int number = 0; number < 20000; ++number) {
      log.setNow(std::chrono::milliseconds(number * 1000 / std::int64_t{logLinesPerSecond}), 0);
      log.write(LogEvent::NameChange, "line ", number, std::string(64, '.'));
    }
    const bool counted = log.hasQueued() && log.droppedLines() > 0;
    const bool blocking = (::fcntl(terminal, F_GETFL) & O_NONBLOCK) == 0;
    ::_exit(counted && blocking ? 0 : 3);
  }
  int status = -1;
  for (int waited = 0; waited < 300 && ::waitpid(child, &status, WNOHANG) == 0; ++waited)
    ::usleep(10'000);
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ADD_FAILURE() << "the writer waited for the terminal";
  } else {
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "2: no queue for a terminal; 3: nothing queued or counted, or the terminal left non-blocking";
  }
  ::close(master);
  ::close(terminal);
}

}  // namespace
}  // namespace ostavin
