/*
 * Runs a real gateway in a forked child and drives it from the test through two channels: a shared
 * millisecond counter that the child's manual clock reads, and the child's output, which is read
 * here as log lines. The constructor waits for the start-up line to learn the port, so nothing can
 * be used before it returns. Log text is kept in a buffer and split at newlines, so several lines
 * from one read come out one at a time. The destructor prints what is left of the log when the
 * test has failed, then kills the child and unmaps the counter.
 */
#include "TestGateway.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <new>

#include "Clock.h"
#include "Gateway.h"

namespace ostavin::gateway::test {

namespace {
using SteadyClock = std::chrono::steady_clock;
}

// Works through the pattern one "{port}" at a time: the text before it must match exactly, then at
// least one digit must follow, and the longest run of digits is taken. For example, "on {port}
// now" against "on 6180 now" matches "on ", takes 6180, and then compares " now" with " now".
bool matchesWithPorts(std::string_view line, std::string_view pattern) {
  constexpr std::string_view hole = "{port}";
  while (true) {
    const std::size_t at = pattern.find(hole);
    if (at == std::string_view::npos)
      return line == pattern;
    if (line.substr(0, at) != pattern.substr(0, at))
      return false;
    line.remove_prefix(at);
    std::size_t digits = 0;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits])))
      ++digits;
    if (digits == 0)
      return false;
    line.remove_prefix(digits);
    pattern.remove_prefix(at + hole.size());
  }
}

TestGateway::TestGateway(std::uint16_t serverPort, GatewaySettings settings) {
  // Shared anonymous memory stays the same page in parent and child after the fork, so the child
  // sees what advance() adds; an atomic on the heap would be copied and never move in the child.
  void* shared =
      ::mmap(nullptr, sizeof(std::atomic<std::uint32_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  advanced_ = new (shared) std::atomic<std::uint32_t>(0);
  settings.listen = {"127.0.0.1", 0};  // the system picks a free port; the start-up line names it
  settings.server = {"127.0.0.1", serverPort};
  // The lambda captures the pointer into the shared page. _exit ends the child without running the
  // parent's atexit handlers or static destructors.
  process_ = ostavin::test::ChildProcess::fork(
      [settings, advanced = advanced_] { ::_exit(runGateway(settings, Clock::manual(*advanced))); });
  // Waits up to five seconds. stoul stops at the first non-digit, so any text after the port
  // number is ignored; on failure port_ stays 0.
  const std::optional<std::string> first = nextLog(5000);
  constexpr std::string_view prefix = "Ostavin gateway on 127.0.0.1:";
  if (!first || !first->starts_with(prefix)) {
    ADD_FAILURE() << "the gateway did not start: " << first.value_or("no line");
    return;
  }
  startupLine_ = *first;
  port_ = static_cast<std::uint16_t>(std::stoul(first->substr(prefix.size())));
}

TestGateway::~TestGateway() {
  // What the gateway said last explains most failures.
  if (::testing::Test::HasFailure()) {
    // Drains every line that arrives within 50 ms of the one before it.
    while (const auto line = nextLog(50))
      std::fprintf(stderr, "gateway log: %s\n", line->c_str());
  }
  process_.kill();
  ::munmap(advanced_, sizeof *advanced_);
}

std::optional<std::string> TestGateway::nextLog(int timeoutMs) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    const std::size_t newline = logBuffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = logBuffer_.substr(0, newline);
      logBuffer_.erase(0, newline + 1);
      // "[HH:MM:SS] " in front of every line.
      if (line.size() < 11 || line[0] != '[' || line[9] != ']') {
        ADD_FAILURE() << "a log line without its time: " << line;
        return line;
      }
      return line.substr(11);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    // A deadline that has passed becomes a wait of zero, not a negative wait.
    if (!process_.readSome(logBuffer_, static_cast<int>(std::max<long>(left, 0))))
      return std::nullopt;
  }
}

::testing::AssertionResult TestGateway::expectLog(std::string_view text, int timeoutMs) {
  const std::optional<std::string> line = nextLog(timeoutMs);
  if (!line)
    return ::testing::AssertionFailure() << "no log line; expected \"" << text << "\"";
  if (!matchesWithPorts(*line, text))
    return ::testing::AssertionFailure() << "log line \"" << *line << "\"; expected \"" << text << "\"";
  return ::testing::AssertionSuccess();
}

void TestGateway::advance(std::chrono::milliseconds time) {
  // Adds to the total rather than storing it, so successive calls add up; the release order
  // publishes the new time to the child.
  advanced_->fetch_add(static_cast<std::uint32_t>(time.count()), std::memory_order_release);
}

void TestGateway::terminate() { ::kill(process_.pid(), SIGTERM); }

int TestGateway::waitForExit(int timeoutMs) {
  std::string output;
  // Output collected while waiting goes into the buffer, so nextLog still returns those lines
  // afterwards.
  const int status = process_.waitForExit(timeoutMs, output);
  logBuffer_ += output;
  return status;
}

}  // namespace ostavin::gateway::test
