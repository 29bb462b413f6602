/*
 * Drives a running perf stat through its control and acknowledgement FIFOs: open splits the
 * CTL,ACK argument and opens both ends without blocking, and command writes one command and waits
 * for perf's reply. The destructor closes whichever descriptors were opened.
 */
#include "PerfControl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Clock.h"
#include "Sockets.h"

namespace bench {

PerfControl::~PerfControl() {
  for (const int fd : {control_, ack_})
    if (fd >= 0)
      close(fd);
}

std::string PerfControl::open(std::string_view fifos) {
  const std::size_t comma = fifos.find(',');
  if (comma == std::string_view::npos)
    return "--perf-control wants CTL,ACK: the two FIFOs given to perf stat --control fifo:CTL,ACK";
  // Only the first comma splits, so "a,b,c" gives the control FIFO "a" and the acknowledgement
  // FIFO "b,c".
  const std::string control(fifos.substr(0, comma)), ack(fifos.substr(comma + 1));
  // Without waiting: a control FIFO that nobody reads (no perf running) fails at once.
  control_ = ::open(control.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (control_ < 0)
    return "cannot open perf's control FIFO " + control + ": " + std::strerror(errno) +
           (errno == ENXIO ? " (is perf stat running with it?)" : "");
  ack_ = ::open(ack.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (ack_ < 0)
    return "cannot open perf's acknowledgement FIFO " + ack + ": " + std::strerror(errno);
  return {};
}

bool PerfControl::command(std::string_view text, std::uint64_t waitNanoseconds) {
  // The whole command must go out in one write; a partial write counts as failure.
  if (write(control_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return false;
  const std::uint64_t deadline = monotonicNanoseconds() + waitNanoseconds;
  std::string answer;
  // Reads until a newline arrives or the deadline passes. EAGAIN and EINTR only retry the wait.
  while (answer.find('\n') == std::string::npos) {
    if (!waitReadable(ack_, deadline))
      return false;
    char bytes[16];
    const ssize_t got = read(ack_, bytes, sizeof bytes);
    for (ssize_t i = 0; i < got; ++i)
      if (bytes[i] != '\0')  // perf writes its answer with the string's terminator
        answer += bytes[i];
    if (got > 0)
      continue;
    if (got == 0 || (errno != EAGAIN && errno != EINTR))
      return false;  // no writer left: perf has gone
  }
  // Exact match: any other text, or bytes after the newline in the same read, counts as refusal.
  return answer == "ack\n";
}

}  // namespace bench
