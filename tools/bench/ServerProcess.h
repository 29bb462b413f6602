#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace bench {

// What the kernel tells about the server under test, read from /proc.

// CPU time (user + system) of every thread of the process, in seconds. Summed from the threads'
// schedstat (nanoseconds) where the kernel has it: the 10 ms tick of /proc/PID/stat is too
// coarse for a run of a fraction of a second. Empty when the process is gone.
std::optional<double> readProcessCpuSeconds(pid_t pid);

// Peak resident set size (VmHWM) in KiB; empty when the process is gone.
std::optional<std::uint64_t> readPeakRssKib(pid_t pid);

// The machine's stolen CPU time in seconds: time its virtual CPUs were ready to run while the
// hypervisor ran something else. Read from the first line of /proc/stat ("cpu  user nice system
// idle iowait irq softirq steal ..."), whose figures are in clock ticks. Empty when the line is
// not that or has no steal figure (kernels before 2.6.11).
std::optional<double> stolenSeconds(std::string_view procStat, long ticksPerSecond);
std::optional<double> readStolenSeconds();

// Socket inodes of the TCP sockets listening on `port`, from the text of /proc/net/tcp or tcp6.
std::vector<std::uint64_t> listeningSocketInodes(std::string_view table, int port);

// The process that holds a TCP socket listening on `port` in this network namespace, so that
// every target's CPU time is measured without being told its process; empty when there is no
// such process or more than one, or when /proc does not let us see its sockets.
std::optional<pid_t> findListeningProcess(int port);

}  // namespace bench
