#include "CliProcess.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace ostavin::cli::test {

namespace {
[[noreturn]] void execute(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}
}  // namespace

CliProcess::CliProcess(const std::vector<std::string>& arguments, Input kind) {
  if (kind == Input::Terminal) {
    int terminal = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    pid_ = ::forkpty(&terminal, nullptr, nullptr, &size);
    if (pid_ == 0) {
      ::setenv("TERM", "xterm", 1);
      execute(arguments);
    }
    input_ = terminal;
    outputFd_ = ::dup(terminal);
    return;
  }
  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0)
    return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    execute(arguments);
  }
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  outputFd_ = out[0];
}

CliProcess::~CliProcess() {
  closeInput();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outputFd_ >= 0)
    ::close(outputFd_);
}

void CliProcess::write(const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(input_, text.data() + written, text.size() - written);
    if (n <= 0)
      return;
    written += static_cast<std::size_t>(n);
  }
}

void CliProcess::pause() { ::kill(pid_, SIGSTOP); }

void CliProcess::resume() { ::kill(pid_, SIGCONT); }

void CliProcess::closeInput() {
  if (input_ >= 0)
    ::close(input_);
  input_ = -1;
}

bool CliProcess::readSome(int timeoutMs) {
  pollfd watch{outputFd_, POLLIN, 0};
  if (::poll(&watch, 1, timeoutMs) <= 0)
    return false;
  char chunk[4096];
  const ssize_t n = ::read(outputFd_, chunk, sizeof chunk);
  if (n <= 0)
    return false;
  output_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

bool CliProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (output_.find(text) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    if (!readSome(static_cast<int>(left.count())) && std::chrono::steady_clock::now() >= deadline)
      return false;
  }
  return true;
}

int CliProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    readSome(10);  // keep draining, so the child never blocks on a full pipe
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      while (readSome(0)) {
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  return -1;
}

}  // namespace ostavin::cli::test
