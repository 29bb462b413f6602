#pragma once

#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace bench {

// What the kernel tells about the server under test, read from /proc.

// CPU time (user + system) of every thread of the process, in seconds. Summed from the threads'
// schedstat (nanoseconds) where the kernel has it: the 10 ms tick of /proc/PID/stat is too
// coarse for a run of a fraction of a second. Empty when the process is gone.
std::optional<double> readProcessCpuSeconds(pid_t pid);

// Peak resident set size (VmHWM) in KiB; empty when the process is gone.
std::optional<std::uint64_t> readPeakRssKib(pid_t pid);

}  // namespace bench
