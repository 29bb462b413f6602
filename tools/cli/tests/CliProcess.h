#pragma once
// ostavin-cli run as a child process with its input and output on pipes.

#include <chrono>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace ostavin::cli::test {

class CliProcess {
public:
  enum class Input { Pipe, Terminal };
  // Terminal: a pseudo-terminal of 80 columns, with echo, as a person at a keyboard has it.
  explicit CliProcess(const std::vector<std::string>& arguments, Input input = Input::Pipe)
      : process(input == Input::Terminal ? ostavin::test::ChildProcess::execOnTerminal(arguments)
                                         : ostavin::test::ChildProcess::exec(arguments)) {}

  void write(const std::string& text) { process.write(text); }
  void closeInput() { process.closeInput(); }
  // Stops and continues the process, as a debugger or a suspended laptop does.
  void pause() { process.pause(); }
  void resume() { process.resume(); }

  // Reads output until it contains `text` or `timeout` passes.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(3));
  const std::string& output() const { return output_; }

  // The exit status, or -1 when the child has not exited within `timeout`.
  int waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return process.waitForExit(static_cast<int>(timeout.count()), output_);
  }

private:
  ostavin::test::ChildProcess process;  // killed, if it still runs, when this goes
  std::string output_;
};

}  // namespace ostavin::cli::test
