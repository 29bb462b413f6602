/*
 * Runs a real server in a forked child on a port free for both TCP and UDP, and reads its log from
 * the child's output line by line. The constructor chooses a port, launches the child and waits
 * for the start-up line, trying up to five ports. With a test clock, an anonymous shared mapping
 * holds the milliseconds the test adds, and the child reads them as its clock. All log readers
 * share logBuffer: nextLog splits whole lines off it and reads more only when no newline is
 * buffered, so a partial line carries over between calls.
 */
#include "TestServer.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Expect.h"
#include "server/Process.h"
#include "server/Server.h"

namespace ostavin::test {

namespace {

using Clock = std::chrono::steady_clock;

// Binds a throwaway socket of this type on the wildcard address; when port is 0 the kernel picks
// one and it is written back through port. The socket is closed before returning, so the port is
// only known to be free at that moment.
bool bindsOnLoopback(int type, std::uint16_t& port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_ANY);
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  if (bound && port == 0) {
    socklen_t length = sizeof where;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
    port = ntohs(where.sin_port);
  }
  ::close(fd);
  return bound;
}

}  // namespace

std::uint16_t freePort() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint16_t port = 0;
    // TCP picks an ephemeral port first, then UDP must bind that exact number; if UDP finds it
    // taken, the next attempt starts again from 0. After 100 misses the result is 0 and the test
    // is failed.
    if (bindsOnLoopback(SOCK_STREAM, port) && bindsOnLoopback(SOCK_DGRAM, port))
      return port;
  }
  ADD_FAILURE() << "no free port";
  return 0;
}

TestServer::TestServer(Settings settings, std::optional<TestClock> clock, LogOutputKind logOutput)
    : settings(settings), clock(clock), logOutput(logOutput) {
  if (clock) {
    // Shared with the forked server, which reads it as its clock.
    void* shared =
        ::mmap(nullptr, sizeof(std::atomic<std::uint32_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    // Placement new builds the counter inside the shared page, which must exist before launch
    // forks, so the child maps the same memory and sees every later advance.
    advanced = new (shared) std::atomic<std::uint32_t>(0);
  }
  // A port taken between choosing it and binding it (parallel tests) shows as a bind failure:
  // try another one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    launch(freePort());
    if (!settings.logEnabled) {
      // No start-up line to wait for: wait until the port accepts.
      ::usleep(200'000);
      return;
    }
    startupLine = nextLog(5000);
    // Only a first line containing " started on port " counts as started. A bind-failure line, or
    // no line within 5 s, kills the child and drops any partial log before the next port is tried.
    if (startupLine && startupLine->text.find(" started on port ") != std::string::npos)
      return;
    process.kill();
    logBuffer.clear();
  }
  ADD_FAILURE() << "test server did not start";
}

TestServer::TestServer(std::uint16_t port, Settings settings) : settings(settings) { launch(port); }

void TestServer::launch(std::uint16_t port) {
  port_ = port;
  auto run = [this, port] {
    // Runs in the child, whose copy of this object is separate after the fork; only `advanced`
    // points into memory both processes share.
    ostavin::Clock serverClock = clock ? ostavin::Clock::manual(*advanced, clock->origin) : ostavin::Clock();
    auto* server = new Server(settings, serverClock);
    runServer(*server, port);
  };
  process = logOutput == LogOutputKind::Terminal ? ChildProcess::forkOnTerminal(run) : ChildProcess::fork(run);
}

TestServer::~TestServer() {
  process.kill();
  if (advanced)
    ::munmap(advanced, sizeof *advanced);
}

void TestServer::advance(std::chrono::milliseconds time) {
  // The count is cast to 32 bits, so the counter holds milliseconds modulo 2^32; the release store
  // pairs with the child's reads.
  advanced->fetch_add(static_cast<std::uint32_t>(time.count()), std::memory_order_release);
}

// Works against one deadline: each read gets only the time left, so several partial reads cannot
// stretch the wait. When readSome gives up, any partial line stays buffered for the next call.
std::optional<LogLine> TestServer::nextLog(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::size_t newline = logBuffer.find('\n');
    if (newline != std::string::npos) {
      std::string raw = logBuffer.substr(0, newline);
      logBuffer.erase(0, newline + 1);
      return parseLogLine(raw);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (!process.readSome(logBuffer, static_cast<int>(std::max<long>(left, 0))))
      return std::nullopt;
  }
}

// Lines already in logBuffer are still returned after the deadline, because nextLog checks the
// buffer before it reads, even with 0 ms left.
std::vector<LogLine> TestServer::logsWithin(int waitMs) {
  std::vector<LogLine> lines;
  auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    std::optional<LogLine> line = nextLog(static_cast<int>(std::max<long>(left, 0)));
    if (!line)
      return lines;
    lines.push_back(*line);
  }
}

::testing::AssertionResult TestServer::expectLog(LogColor color, std::string_view text, int timeoutMs) {
  return isLogLine(nextLog(timeoutMs), color, text);
}

// Compares whole text exactly, not as a substring; every line before the match and the match
// itself are consumed.
bool TestServer::skipLogsUntil(std::string_view text, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    std::optional<LogLine> line = nextLog(static_cast<int>(std::max<long>(left, 0)));
    if (!line)
      return false;
    if (line->text == text)
      return true;
  }
}

void TestServer::writeStdin(std::string_view data) {
  if (!process.write(data))
    ADD_FAILURE() << "write to the server's input failed";
}

void TestServer::signal(int number) { ::kill(process.pid(), number); }

// Handing over logBuffer keeps the output written before exit readable through nextLog.
int TestServer::waitForExit(int timeoutMs) { return process.waitForExit(timeoutMs, logBuffer); }

void TestServer::pause() { process.pause(); }

void TestServer::resume() { process.resume(); }

// Clearing the buffer keeps a half-read line from turning up after the pipe is closed.
void TestServer::closeLog() {
  process.closeOutput();
  logBuffer.clear();
}

void TestServer::closeStdin() { process.closeInput(); }

}  // namespace ostavin::test
