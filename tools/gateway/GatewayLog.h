#pragma once
// The gateway's log: one line per event on standard output, behind the local time. It is written
// as the server writes its own (src/log/Log.h), for the same reasons: browsers can make the
// gateway log, and the log must neither stop the gateway nor fill a disk.
//
// - A terminal, a pipe or a socket is written through a description of the gateway's own that
//   never blocks (src/net/OutputStream.h); what it does not take at once waits in a bounded queue
//   until the loop sees room. When the queue is full whole lines are dropped and counted, and a
//   line says how many once it has room again. A file is written at once.
// - A reader that goes away costs the lines, never the gateway (SIGPIPE is ignored by runGateway).
// - At most logLinesPerSecond lines a second, after a burst of logLineBurst; the next line written
//   after a gap says how many were left out.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Clock.h"

namespace ostavin {
class OutputStream;
class RateBudget;
}  // namespace ostavin

namespace ostavin::gateway {

// The server's figures: 200 lines of at most a few hundred bytes a second is what a disk or a
// journal takes without noticing, and the burst covers a full gateway's sessions opening at once
// (256 connections, a line or two each).
inline constexpr std::uint64_t logLinesPerSecond = 200;
inline constexpr std::uint64_t logLineBurst = 1000;
// Lines that wait for a reader that pauses (a terminal scrolled back, a collector that stalls for a
// moment): about 1000 lines, and no more memory than this for a reader that stopped for good.
inline constexpr std::size_t logQueueBytes = 256 * 1024;

class GatewayLog {
public:
  // `output` is standard output; tests give another descriptor. The clock paces the budget.
  explicit GatewayLog(int output = 1, Clock clock = Clock());
  ~GatewayLog();
  GatewayLog(const GatewayLog&) = delete;
  GatewayLog& operator=(const GatewayLog&) = delete;

  void write(std::string_view text);

  // Switches a terminal, pipe or socket to the queue; false for a file, which is written at once.
  bool queueWhenBlocked();
  // The descriptor to watch for room while lines wait.
  int outputHandle() const;
  bool hasQueued() const { return queueHead_ != queueEnd_; }
  // Writes what waits until the output takes no more.
  void writeQueued();

  // Lines dropped on a full queue, and lines left out over the budget, not reported yet.
  std::uint64_t droppedLines() const { return dropped_; }
  std::uint64_t linesOverLimit() const { return overLimit_; }

private:
  void compose(std::string& into, std::string_view text) const;
  void emit(std::string_view bytes);
  void offer(std::string_view bytes);
  bool enqueue(std::string_view bytes);
  void reportDropped();

  std::unique_ptr<OutputStream> output_;
  Clock clock_;
  std::unique_ptr<RateBudget> budget_;
  bool queueing_ = false;
  std::string line_;    // reused for every line
  std::string notice_;  // the lines that report what is missing
  std::vector<char> queue_;
  std::size_t queueHead_ = 0;
  std::size_t queueEnd_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t overLimit_ = 0;
};

// Bytes that came from a browser (a path, an origin, a close reason) for a log line: printable
// ASCII as it is, anything else as \xHH, so that no client can forge lines or drive the
// operator's terminal; cut at `limit` bytes with "..." behind.
std::string printable(std::string_view bytes, std::size_t limit = 160);

}  // namespace ostavin::gateway
