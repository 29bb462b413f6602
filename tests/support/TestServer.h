#pragma once

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/types.h>

#include "log/LogColor.h"
#include "server/Server.h"

namespace ostavin::test {

struct LogLine {
  int color = -1;    // LogColor index, -1 when the line does not have the log format
  std::string text;  // the text after the colour code
  std::string raw;   // the whole line as written, without its newline
};

// A real server in a child process, on a free loopback port, with its standard output and
// standard input on pipes. `configure` adjusts the settings before it starts. Killed at the end.
class TestServer {
public:
  using Configure = std::function<void(Server&)>;

  explicit TestServer(Configure configure = {});
  // Starts on a given port without waiting for the start-up line (for bind failures).
  TestServer(std::uint16_t port, Configure configure);
  ~TestServer();
  TestServer(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The first line the server wrote, read while waiting for it to start.
  std::optional<LogLine> startupLine;
  pid_t pid() const { return pid_; }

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

private:
  void launch(std::uint16_t port, const Configure& configure);

  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int logFd = -1;
  int stdinFd = -1;
  std::string logBuffer;
};

// A port that is free for both TCP and UDP on loopback right now.
std::uint16_t freePort();

// Decodes a raw log line; the format check is part of what tests assert.
LogLine parseLogLine(std::string raw);

} // namespace ostavin::test
