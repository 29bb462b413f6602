/*
 * Starts child processes for tests, by forking a function or by executing a program, with the
 * child's standard input and output either on two pipes or on a pseudo-terminal. Each object keeps
 * the pid and the test's own descriptors for writing to and reading from the child. The test
 * writes with write and reads with readSome, which polls before reading so it never blocks past
 * its timeout. waitForExit reads the output while it polls waitpid. kill, the move assignment and
 * the destructor send SIGKILL and reap the child, and the last two then close both descriptors, so
 * a moved-from object holds -1 everywhere and owns nothing.
 */
#include "ChildProcess.h"

#include <chrono>
#include <csignal>
#include <utility>

#include <cstdlib>
#include <fstream>
#include <string>

#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace ostavin::test {

namespace {

// In the child: the pipes become standard input and output, and nothing else of the test's (ports
// it holds, clients) lives on in it.
void becomeChild(int in[2], int out[2], bool errorsToOutput) {
  ::dup2(in[0], STDIN_FILENO);
  ::dup2(out[1], STDOUT_FILENO);
  // Standard error then shares the output pipe, so errors and output arrive interleaved in what
  // the test reads.
  if (errorsToOutput)
    ::dup2(out[1], STDERR_FILENO);
  ::close_range(3, ~0u, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
}

// The argv pointers point into `arguments`, so they stay valid only while that vector lives. execv
// returns only on failure, and the child then exits with 127.
[[noreturn]] void execute(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

}  // namespace

ChildProcess ChildProcess::fork(const std::function<void()>& body, bool errorsToOutput) {
  ChildProcess child;
  int in[2];
  int out[2];
  // When a pipe cannot be made, the returned object has pid -1 and no descriptors, so later reads
  // and waits just fail.
  if (::pipe(in) != 0 || ::pipe(out) != 0)
    return child;
  child.pid_ = ::fork();
  // In the child, _exit after the body skips atexit handlers and static destructors that belong to
  // the test process.
  if (child.pid_ == 0) {
    becomeChild(in, out, errorsToOutput);
    body();
    ::_exit(0);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The parent closes the child's ends. Once the child exits, no write end of its output remains,
  // so reads see the end of output.
  child.input = in[1];
  child.output = out[0];
  return child;
}

ChildProcess ChildProcess::exec(const std::vector<std::string>& arguments) {
  // The lambda runs in the child inside fork, while `arguments` is still alive, so capturing it by
  // reference is enough.
  return fork([&arguments] { execute(arguments); }, true);
}

ChildProcess ChildProcess::execOnTerminal(const std::vector<std::string>& arguments) {
  ChildProcess child;
  int terminal = -1;
  winsize size{};
  // The terminal is 24 rows by 80 columns.
  size.ws_row = 24;
  size.ws_col = 80;
  child.pid_ = ::forkpty(&terminal, nullptr, nullptr, &size);
  if (child.pid_ == 0) {
    ::close_range(3, ~0u, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setenv("TERM", "xterm", 1);
    execute(arguments);
  }
  child.input = terminal;
  // Input and output are the same terminal; dup gives output its own descriptor, so closeInput and
  // closeOutput each close exactly one.
  child.output = ::dup(terminal);
  return child;
}

ChildProcess ChildProcess::forkOnTerminal(const std::function<void()>& body) {
  ChildProcess child;
  int terminal = -1;
  // No window size is passed, so the terminal keeps its default size.
  child.pid_ = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child.pid_ == 0) {
    // forkpty made the terminal the child's standard output. Raw mode turns off echo and newline
    // translation on it.
    termios raw{};
    ::tcgetattr(STDOUT_FILENO, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(STDOUT_FILENO, TCSANOW, &raw);
    ::close_range(3, ~0u, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    body();
    ::_exit(0);
  }
  child.input = terminal;
  child.output = ::dup(terminal);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), input(std::exchange(other.input, -1)),
      output(std::exchange(other.output, -1)) {}

// The object first kills and closes what it owns, then takes the other's pid and descriptors and
// leaves -1 in their place.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill();
    closeInput();
    closeOutput();
    pid_ = std::exchange(other.pid_, -1);
    input = std::exchange(other.input, -1);
    output = std::exchange(other.output, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  kill();
  closeInput();
  closeOutput();
}

bool ChildProcess::write(std::string_view data) {
  while (!data.empty()) {
    // Partial writes are retried with the rest. An error or a zero-byte write ends the loop with
    // false.
    ssize_t written = ::write(input, data.data(), data.size());
    if (written <= 0)
      return false;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void ChildProcess::closeInput() {
  if (input >= 0)
    ::close(input);
  input = -1;
}

void ChildProcess::closeOutput() {
  if (output >= 0)
    ::close(output);
  output = -1;
}

bool ChildProcess::readSome(std::string& into, int timeoutMs) {
  pollfd ready{output, POLLIN, 0};
  // A negative timeout means checking once without waiting. poll returns 0 on timeout, and that
  // counts as nothing read.
  if (output < 0 || ::poll(&ready, 1, timeoutMs < 0 ? 0 : timeoutMs) <= 0)
    return false;
  char chunk[4096];
  ssize_t count = ::read(output, chunk, sizeof chunk);
  // 0 is end of output. An error counts the same.
  if (count <= 0)
    return false;
  into.append(chunk, static_cast<std::size_t>(count));
  return true;
}

int ChildProcess::waitForExit(int timeoutMs, std::string& drained) {
  // Each round waits up to 10 ms for output and then checks once, without blocking, whether the
  // child has ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    readSome(drained, 10);
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // Once the child is reaped, whatever output is left is read without waiting, until none
      // remains.
      while (readSome(drained, 0)) {
      }
      // A child killed by a signal gives 128 plus its number, so SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  // On timeout the pid is kept, so a later kill or the destructor still ends the child.
  return -1;
}

void ChildProcess::pause() {
  ::kill(pid_, SIGSTOP);
  // The signal takes effect at the child's next entry into the kernel: wait until it has, so that
  // nothing sent from now on can be handled before resume (bounded: one second).
  const std::string stat = "/proc/" + std::to_string(pid_) + "/stat";
  for (int tries = 0; tries < 1000; ++tries) {
    std::ifstream file(stat);
    std::string line;
    std::getline(file, line);
    // The state letter follows ") " after the command name; rfind finds the last ')' in case the
    // name contains one.
    const std::size_t end = line.rfind(')');
    // The loop ends once the state is 'T' (stopped), or when the file cannot be read or parsed.
    // 1000 tries of 1 ms bound the wait to about a second.
    if (end == std::string::npos || end + 2 >= line.size() || line[end + 2] == 'T')
      return;
    ::usleep(1000);
  }
}

void ChildProcess::resume() { ::kill(pid_, SIGCONT); }

// waitpid blocks until the killed child is reaped, so no zombie remains. Setting the pid to -1
// makes later calls do nothing.
void ChildProcess::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

}  // namespace ostavin::test
