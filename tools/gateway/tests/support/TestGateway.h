#pragma once
// A real gateway in a child process, on a free loopback port, with a test clock that stands still
// until the test moves it: its pings and time-outs happen when the test says, not after a wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "GatewaySettings.h"

namespace ostavin::gateway::test {

class TestGateway {
public:
  // Forwards to the server on `serverPort`; `settings.listen` and `settings.server` are set here.
  explicit TestGateway(std::uint16_t serverPort, GatewaySettings settings = {});
  ~TestGateway();
  TestGateway(const TestGateway&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& startupLine() const { return startupLine_; }

  // The next log line without its time, or nothing when none comes within the wait.
  std::optional<std::string> nextLog(int timeoutMs = 2000);
  // Checks that the next line is this one. A "{port}" in `text` stands for any port number.
  ::testing::AssertionResult expectLog(std::string_view text, int timeoutMs = 2000);
  bool logsNothing(int waitMs = 150) { return !nextLog(waitMs); }

  // Moves the test clock; the gateway looks at it within a few milliseconds.
  void advance(std::chrono::milliseconds time);
  // The test stops reading the log: closed, as `| head` closes it once it has its lines.
  void closeLog() { process_.closeOutput(); }
  // SIGTERM, as an operator stops it.
  void terminate();
  // The exit status, or -1 when it has not exited within the wait.
  int waitForExit(int timeoutMs = 3000);

private:
  std::atomic<std::uint32_t>* advanced_ = nullptr;  // shared with the child
  std::uint16_t port_ = 0;
  std::string startupLine_;
  ostavin::test::ChildProcess process_;
  std::string logBuffer_;
};

// True when `line` matches `pattern`, in which each "{port}" stands for a number.
bool matchesWithPorts(std::string_view line, std::string_view pattern);

}  // namespace ostavin::gateway::test
