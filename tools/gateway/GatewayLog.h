#pragma once
// The gateway's log: one line per event on standard output, behind the local time, written
// whole and flushed at once so that a pipe to a collector sees every line as it happens.

#include <cstdio>
#include <string>
#include <string_view>

namespace ostavin::gateway {

class GatewayLog {
public:
  explicit GatewayLog(std::FILE* output = stdout) : output_(output) {}
  void write(std::string_view text);

private:
  std::FILE* output_;
  std::string line_;  // reused for every line
};

// Bytes that came from a browser (a path, an origin, a close reason) for a log line: printable
// ASCII as it is, anything else as \xHH, so that no client can forge lines or drive the
// operator's terminal; cut at `limit` bytes with "..." behind.
std::string printable(std::string_view bytes, std::size_t limit = 160);

}  // namespace ostavin::gateway
