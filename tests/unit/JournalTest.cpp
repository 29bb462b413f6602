#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "log/Journal.h"
#include "log/Log.h"

namespace ostavin {
namespace {

// "DEVICE:INODE" of a descriptor, as systemd writes JOURNAL_STREAM for the stream it connects.
std::string streamName(int fd) {
  struct stat status {};
  ::fstat(fd, &status);
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// Sets JOURNAL_STREAM for the time of a test, or unsets it.
struct JournalStreamNamed {
  explicit JournalStreamNamed(const std::optional<std::string>& value) {
    if (value)
      ::setenv("JOURNAL_STREAM", value->c_str(), 1);
    else
      ::unsetenv("JOURNAL_STREAM");
  }
  ~JournalStreamNamed() { ::unsetenv("JOURNAL_STREAM"); }
};

// The journal's end and the server's end of a stream socket, as systemd connects a service's
// standard output; and another one, whose name a service's child may have inherited.
struct StandInJournal {
  int journal = -1;
  int service = -1;
  StandInJournal() {
    int ends[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
    journal = ends[0];
    service = ends[1];
  }
  ~StandInJournal() {
    ::close(journal);
    ::close(service);
  }
  // Everything written so far; the writer has written it all before this is called.
  std::string received() const {
    std::string bytes;
    char chunk[4096];
    for (ssize_t count; (count = ::recv(journal, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
      bytes.append(chunk, static_cast<std::size_t>(count));
    return bytes;
  }
};

TEST(JournalStream, IsTheStreamJournalStreamNamesAndNoOther) {
  StandInJournal stream;
  StandInJournal other;
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  struct stat status {};
  ::fstat(stream.service, &status);
  const std::string device = std::to_string(status.st_dev);
  const std::string inode = std::to_string(status.st_ino);
  const struct {
    const char* what;
    std::optional<std::string> named;
    int output;
    bool journal;
  } cases[] = {
      {"the stream it names", streamName(stream.service), stream.service, true},
      {"a pipe it names", streamName(pipeEnds[1]), pipeEnds[1], true},
      {"unset", std::nullopt, stream.service, false},
      {"another stream (a child of a service, its output elsewhere)", streamName(other.service), stream.service, false},
      {"the same device, another inode", device + ":" + std::to_string(status.st_ino + 1), stream.service, false},
      {"another device, the same inode", std::to_string(status.st_dev + 1) + ":" + inode, stream.service, false},
      {"empty", "", stream.service, false},
      {"no colon", device + inode, stream.service, false},
      {"no inode", device + ":", stream.service, false},
      {"no device", ":" + inode, stream.service, false},
      {"trailing bytes", streamName(stream.service) + "x", stream.service, false},
      {"a sign", "+" + streamName(stream.service), stream.service, false},
      {"a space", " " + streamName(stream.service), stream.service, false},
      {"past 64 bits", device + ":" + inode + "00000000000000000000", stream.service, false},
      {"a descriptor that is not open", streamName(stream.service), 1000, false},
  };
  for (const auto& c : cases) {
    JournalStreamNamed named(c.named);
    EXPECT_EQ(isJournalStream(c.output), c.journal) << c.what;
  }
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

TEST(JournalLine, PriorityThenTheTextWithoutTimeOrColour) {
  const std::string sealed = "\033[1;37m[09:05:03] \033[0;31m";
  const struct {
    std::string text;
    JournalPriority priority;
    std::string journal;
  } cases[] = {
      {"0 | Peer ann disconnected", JournalPriority::Warning, "<4>0 | Peer ann disconnected\n"},
      {"Failed to bind port 6123. Server halted.", JournalPriority::Error,
       "<3>Failed to bind port 6123. Server halted.\n"},
      {"1 | bob joined channel lobby", JournalPriority::Info, "<6>1 | bob joined channel lobby\n"},
      {"", JournalPriority::Notice, "<5>\n"},
      // No line carries control bytes (client bytes come escaped); if one did, it would not pass.
      {"a\tb\033[2Jc\x7f\r", JournalPriority::Debug, "<7>a\\x09b\\x1b[2Jc\\x7f\\x0d\n"},
      {"two\nlines", JournalPriority::Info, "<6>two\\x0alines\n"},
  };
  for (const auto& c : cases) {
    std::string line = sealed + c.text + "\n";
    rewriteForJournal(line, sealed.size(), c.priority);
    EXPECT_EQ(line, c.journal) << c.text;
  }
}

// Every event as the log writes it on the journal's stream: its priority and its text. The
// journal's `-p warning` is what went wrong: a peer that left on its own is information.
TEST(JournalLine, TheLogWritesEachEventWithItsPriority) {
  StandInJournal stream;
  JournalStreamNamed named(streamName(stream.service));
  Log log(true, stream.service);
  const struct {
    LogEvent event;
    const char* line;
  } cases[] = {
      {LogEvent::StartUp, "<5>Ostavin server build 7 (Linux/ARMv6) started on port 6123\n"},
      {LogEvent::BindFailure, "<3>Failed to bind port 6123. Server halted.\n"},
      {LogEvent::Admission, "<6>0 | Peer connected from 127.0.0.1\n"},
      {LogEvent::NameChange, "<6>0 | Peer  set name to ann\n"},
      {LogEvent::ChannelCreated, "<6>Created channel lobby\n"},
      {LogEvent::Join, "<6>0 | Peer ann joined channel lobby\n"},
      {LogEvent::Leave, "<6>0 | Peer ann left the channel lobby\n"},
      {LogEvent::ChannelList, "<7>0 | Peer ann requested channel list\n"},
      {LogEvent::ChannelDestroyed, "<6>Channel lobby destroyed\n"},
      {LogEvent::Departure, "<4>0 | Peer ann disconnected\n"},
      {LogEvent::TimeOut, "<4>Peer 0 timed out\n"},
      {LogEvent::Diagnostic, "<4>Error: Message too short for a request. ID: 0\n"},
      {LogEvent::LinesDropped, "<4>Log: 3 lines dropped while standard output was blocked\n"},
      {LogEvent::SessionLost, "<4>0 | Peer ann lost its connection, session kept for 60 s\n"},
      {LogEvent::SessionResumed, "<6>0 | Peer ann took its session back from 127.0.0.1\n"},
      {LogEvent::ShuttingDown, "<5>Shutting down\n"},
      {LogEvent::Quit, "<6>0 | Peer ann disconnected\n"},
  };
  static_assert(std::size(cases) == logEventCount, "every event has its line here");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    ASSERT_EQ(static_cast<std::size_t>(c.event), i) << "in the order of the events, so that none is missed";
    const std::string_view text(c.line + 3, std::strlen(c.line) - 4);
    log.write(c.event, text);
    EXPECT_EQ(stream.received(), c.line);
  }
  // Client bytes arrive escaped, as on a terminal.
  log.write(LogEvent::NameChange, "0 | Peer ann set name to ", ClientText{"\033[31m\xc2\x9b\n"});
  EXPECT_EQ(stream.received(), "<6>0 | Peer ann set name to \\x1b[31m\\xc2\\x9b\\x0a\n");
}

// A diagnostic of several lines is one journal entry, in the first line's priority; on any other
// output the lines stay as they are, each with its time and colour.
TEST(JournalLine, ADiagnosticOfSeveralLinesIsOneEntry) {
  const auto diagnose = [](Log& log) {
    log.beginEntry();
    log.write(LogEvent::Diagnostic, "Error: Message too short for a request. ID: ", 0);
    log.write(LogEvent::Diagnostic, "Buffer address: ", 2);
    log.write(LogEvent::Diagnostic, "- - - - 0 0 ");
    log.endEntry();
    log.write(LogEvent::Quit, "0 | Peer ann disconnected");
  };
  StandInJournal journal;
  {
    JournalStreamNamed named(streamName(journal.service));
    Log log(true, journal.service);
    diagnose(log);
    EXPECT_EQ(journal.received(),
              "<4>Error: Message too short for a request. ID: 0; Buffer address: 2; - - - - 0 0 \n"
              "<6>0 | Peer ann disconnected\n");
  }
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  {
    JournalStreamNamed named(streamName(journal.service));  // inherited, the output elsewhere
    Log log(true, pipeEnds[1]);
    diagnose(log);
  }
  std::string bytes(4096, '\0');
  bytes.resize(static_cast<std::size_t>(std::max<ssize_t>(::read(pipeEnds[0], bytes.data(), bytes.size()), 0)));
  std::string texts;
  for (std::size_t start = 0; start < bytes.size();) {
    const std::size_t end = bytes.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    ASSERT_EQ(bytes.compare(start, 8, "\033[1;37m["), 0) << ::testing::PrintToString(bytes);
    texts += bytes.substr(start + 18, end + 1 - start - 18);
    start = end + 1;
  }
  EXPECT_EQ(texts,
            "\033[0;31mError: Message too short for a request. ID: 0\n"
            "\033[0;31mBuffer address: 2\n"
            "\033[0;31m- - - - 0 0 \n"
            "\033[0;31m0 | Peer ann disconnected\n");
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

// A descriptor's bytes as written: a terminal without its output processing (no \r before \n).
struct RawTerminal {
  int controller = -1;
  int terminal = -1;
  RawTerminal() {
    ::openpty(&controller, &terminal, nullptr, nullptr, nullptr);
    termios settings{};
    ::tcgetattr(terminal, &settings);
    ::cfmakeraw(&settings);
    ::tcsetattr(terminal, TCSANOW, &settings);
  }
  ~RawTerminal() {
    ::close(controller);
    ::close(terminal);
  }
  std::string received() const {
    std::string bytes;
    char chunk[4096];
    for (ssize_t count;
         ::fcntl(controller, F_SETFL, O_NONBLOCK) == 0 && (count = ::read(controller, chunk, sizeof chunk)) > 0;)
      bytes.append(chunk, static_cast<std::size_t>(count));
    return bytes;
  }
};

// A server started by hand from a service's shell inherits JOURNAL_STREAM, with its output
// elsewhere: a terminal, a file or a pipe gets the coloured lines it always got.
TEST(JournalLine, ATerminalAFileAndAPipeKeepTimeAndColours) {
  StandInJournal journal;
  JournalStreamNamed named(streamName(journal.service));
  RawTerminal terminal;
  std::FILE* file = std::tmpfile();
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_NONBLOCK | O_CLOEXEC), 0);
  const struct {
    const char* what;
    int output;
    std::function<std::string()> read;
  } outputs[] = {
      {"a terminal", terminal.terminal, [&] { return terminal.received(); }},
      {"a file", ::fileno(file),
       [&] {
         std::string bytes(4096, '\0');
         bytes.resize(static_cast<std::size_t>(::pread(::fileno(file), bytes.data(), bytes.size(), 0)));
         return bytes;
       }},
      {"a pipe", pipeEnds[1],
       [&] {
         std::string bytes(4096, '\0');
         bytes.resize(static_cast<std::size_t>(std::max<ssize_t>(::read(pipeEnds[0], bytes.data(), bytes.size()), 0)));
         return bytes;
       }},
  };
  for (const auto& output : outputs) {
    Log log(true, output.output);
    log.queueWhenBlocked();
    log.write(LogEvent::Departure, "0 | Peer ann disconnected");
    const std::string bytes = output.read();
    // "\033[1;37m[HH:MM:SS] " then the departure's red and the text: the time is the one thing
    // that differs from run to run.
    ASSERT_EQ(bytes.size(), 18 + 7 + 25 + 1u) << output.what << ": " << ::testing::PrintToString(bytes);
    EXPECT_EQ(bytes.substr(0, 8), "\033[1;37m[") << output.what;
    for (std::size_t digit : {8, 9, 11, 12, 14, 15})
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(bytes[digit]))) << output.what;
    EXPECT_EQ(bytes.substr(16), "] \033[0;31m0 | Peer ann disconnected\n") << output.what;
    EXPECT_EQ(journal.received(), "") << output.what;
  }
  std::fclose(file);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

}  // namespace
}  // namespace ostavin
