/*
 * Collects the child's output in output_ across calls, reading only while the wanted text is
 * missing, so text read earlier returns true at once.
 */
#include "CliProcess.h"

namespace ostavin::cli::test {

bool CliProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (output_.find(text) == std::string::npos) {
    // Each read waits at most the time left before the deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    process.readSome(output_, static_cast<int>(left.count()));
  }
  return true;
}

}  // namespace ostavin::cli::test
