#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

// The control FIFOs of `perf stat -D -1 --control fifo:CTL,ACK`, which starts with its counters
// off: the bench turns them on for the measured part of a run only, so that a count of the
// server's system calls leaves out its start, the clients' setup and their departure.
class PerfControl {
public:
  PerfControl() = default;
  PerfControl(const PerfControl&) = delete;
  PerfControl& operator=(const PerfControl&) = delete;
  ~PerfControl();

  // Opens "CTL,ACK" (paths of the two FIFOs, which perf holds open); an error text, or empty.
  std::string open(std::string_view fifos);

  // Sends the command and waits for perf's "ack", up to `waitNanoseconds`; false without one.
  bool enable(std::uint64_t waitNanoseconds) { return command("enable\n", waitNanoseconds); }
  bool disable(std::uint64_t waitNanoseconds) { return command("disable\n", waitNanoseconds); }

private:
  bool command(std::string_view text, std::uint64_t waitNanoseconds);

  int control_ = -1;
  int ack_ = -1;
};

}  // namespace bench
