#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace ostavin::test {

// A child process of a test with its standard input and output on pipes. The child keeps none of
// the test's other descriptors, dies with the test, and is killed when this object goes.
class ChildProcess {
public:
  // Runs `body` in a forked child, which exits when it returns.
  static ChildProcess fork(const std::function<void()>& body, bool errorsToOutput = false);
  // Runs the program `arguments[0]` with its arguments; its errors go to the same output.
  static ChildProcess exec(const std::vector<std::string>& arguments);
  // The same on a pseudo-terminal of 80 columns with echo, as a person at a keyboard has it: input
  // and output are the terminal.
  static ChildProcess execOnTerminal(const std::vector<std::string>& arguments);
  // Runs `body` with a pseudo-terminal as its input and output, in raw mode (lines end in a bare
  // newline); the test reads the terminal, or stops reading it as a stopped terminal would.
  static ChildProcess forkOnTerminal(const std::function<void()>& body);

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Writes all of `data` to the child's input; false when the child no longer reads it.
  bool write(std::string_view data);
  void closeInput();
  // The reading end of the child's output: the test stops reading, as a log reader that has gone.
  void closeOutput();

  // Appends what the child wrote to `into`, waiting at most `timeoutMs` for the first bytes; false
  // when nothing came in that time or the output has ended.
  bool readSome(std::string& into, int timeoutMs);

  // The exit status, or -1 when the child has not exited in time; its output is drained meanwhile
  // into `output`, so that it never blocks on a full pipe.
  int waitForExit(int timeoutMs, std::string& output);

  void pause();   // SIGSTOP, and waits until the child has stopped: what is sent meanwhile waits
  void resume();  // SIGCONT
  void kill();

private:
  pid_t pid_ = -1;
  int input = -1;
  int output = -1;
};

}  // namespace ostavin::test
