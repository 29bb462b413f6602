#pragma once
// The server's log as the pod's log: the server writes to a pipe that it takes for the journal's
// stream, each line its priority and its text ("<6>0 | Peer connected from ..."), and each line
// goes on to standard output as one JSON object with the time, the level and the text:
//
//   {"time":"2026-12-18T05:00:00.123Z","level":"info","message":"0 | Peer connected from 10.0.0.7"}
//
// which `kubectl logs` shows as it is and log collectors (Fluent Bit, Vector, Promtail, a cloud's
// agent) read as fields, so that the level can be filtered on. No byte of a line is an escape: the
// server writes none on the journal's stream, and any that came would be written as \u001b.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ostavin::supervise {

// One line of the server's output (without its newline) as a JSON line, newline included. A line
// without a priority in front ("<N>", as a server of another build might write) is info, and its
// colour sequences are dropped. Bytes that are not UTF-8 are written as the text \xHH.
std::string jsonLogLine(std::string_view line, std::chrono::system_clock::time_point time);

class ServerLog {
public:
  // The longest line passed on whole; a longer one is cut there (the server's are well under).
  static constexpr std::size_t maxLine = 8192;
  // Output waiting for standard output to take it. Past it the pipe is not read, and it is the
  // server that holds its lines in its own bounded queue and counts those it drops, as it does
  // for a terminal nobody reads.
  static constexpr std::size_t maxWaiting = 65536;

  // Reads `input` (non-blocking) and writes to `output`; owns neither. With `output` -1 the
  // lines are read (for `heard`) and go nowhere.
  ServerLog(int input, int output) : input_(input), output_(output) {}

  // Called with each line as the server wrote it, without its newline, before it is passed on.
  std::function<void(std::string_view)> heard;

  // Whether to watch the pipe: it is open and there is room for what it brings.
  bool wantsInput() const { return input_ >= 0 && waiting_.size() < maxWaiting; }
  int input() const { return input_; }
  // Whether to watch standard output for room.
  bool wantsOutput() const { return !waiting_.empty() && output_ >= 0; }
  int output() const { return output_; }

  // Takes what the pipe has, its lines made JSON; at its end, the last unfinished line too.
  void read(std::chrono::system_clock::time_point now);
  // Writes what waits, as much as standard output takes without blocking for long (at most a
  // pipe's atomic size at a time, after poll said it has room).
  void write();
  // At the end: what is left in the pipe and all that waits, waiting at most `patience` in all.
  void finish(std::chrono::milliseconds patience);

private:
  void take(std::string_view bytes, std::chrono::system_clock::time_point now);
  void pass(std::string_view line, std::chrono::system_clock::time_point now);

  int input_;
  int output_;
  std::string partial_;  // the start of a line whose newline has not come
  std::string waiting_;  // JSON lines not yet written
};

}  // namespace ostavin::supervise
