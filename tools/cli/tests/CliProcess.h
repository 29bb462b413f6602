#pragma once
// ostavin-cli run as a child process with its input and output on pipes, or on a terminal.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace ostavin::cli::test {

class CliProcess {
public:
  enum class Input { Pipe, Terminal };
  // Terminal: a pseudo-terminal of 80 columns, with echo, as a person at a keyboard has it.
  explicit CliProcess(const std::vector<std::string>& arguments, Input input = Input::Pipe);
  ~CliProcess();  // kills the child if it still runs
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  void write(const std::string& text);
  // Stops and continues the process, as a debugger or a suspended laptop does.
  void pause();
  void resume();
  void closeInput();

  // Reads output until it contains `text` or `timeout` passes.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(3));
  const std::string& output() const { return output_; }

  // The exit status, or -1 when the child has not exited within `timeout`.
  int waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
  bool readSome(int timeoutMs);

  pid_t pid_ = -1;
  int input_ = -1;
  int outputFd_ = -1;
  std::string output_;
};

}  // namespace ostavin::cli::test
