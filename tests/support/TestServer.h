#pragma once

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/types.h>

#include "ChildProcess.h"
#include "LogLine.h"
#include "Settings.h"
#include "log/LogColor.h"

namespace ostavin::test {

// How the server reads time: the system's clock, or a test clock that stands still until the test
// advances it (starting at `origin` milliseconds of uptime).
struct TestClock {
  std::chrono::milliseconds origin{0};
};

// Where the server's standard output (the log) goes.
enum class LogOutputKind : std::uint8_t { Pipe, Terminal };

// A real server in a child process, on a free loopback port, with its standard output and
// standard input on pipes, constructed with `settings`. Killed at the end.
class TestServer {
public:
  explicit TestServer(Settings settings = {}, std::optional<TestClock> clock = std::nullopt,
                      LogOutputKind logOutput = LogOutputKind::Pipe);
  // Starts on a given port without waiting for the start-up line (for bind failures).
  TestServer(std::uint16_t port, Settings settings);
  ~TestServer();
  TestServer(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The first line the server wrote, read while waiting for it to start.
  std::optional<LogLine> startupLine;
  pid_t pid() const { return process.pid(); }

  // The next log line, or nothing when none arrives in time.
  std::optional<LogLine> nextLog(int timeoutMs = 2000);
  // Every line that arrives within the wait.
  std::vector<LogLine> logsWithin(int waitMs);
  // Checks that the next line has this colour and text.
  ::testing::AssertionResult expectLog(LogColor color, std::string_view text, int timeoutMs = 2000);
  bool logsNothing(int waitMs = 150) { return !nextLog(waitMs); }
  // Reads and drops log lines until one with this text arrives.
  bool skipLogsUntil(std::string_view text, int timeoutMs = 2000);

  void writeStdin(std::string_view data);
  // Freezes and resumes the server process, so that several clients' bytes wait for one pass.
  void pause();
  void resume();
  void closeStdin();
  // Closes the test's end of the server's log pipe, as a reader that goes away would.
  void closeLog();

  // Sends the server a signal, as an operator or a service manager would.
  void signal(int number);
  // Its exit status once it has exited, waiting at most `timeoutMs`; -1 when it has not. The log
  // it wrote meanwhile stays readable through nextLog.
  int waitForExit(int timeoutMs);

  // Moves a test clock forward; the server notices within a few milliseconds.
  void advance(std::chrono::milliseconds time);

private:
  void launch(std::uint16_t port);

  Settings settings;
  std::optional<TestClock> clock;
  LogOutputKind logOutput = LogOutputKind::Pipe;
  std::atomic<std::uint32_t>* advanced = nullptr;  // shared with the child: milliseconds past origin
  std::uint16_t port_ = 0;
  ChildProcess process;  // standard output is the log, standard input the operator's keys
  std::string logBuffer;
};

// A port that is free for both TCP and UDP on loopback right now.
std::uint16_t freePort();

}  // namespace ostavin::test
