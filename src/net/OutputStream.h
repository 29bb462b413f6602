#pragma once

#include <string_view>

namespace ostavin {

// A descriptor the server writes lines to (standard output), written without ever waiting where it
// could wait. A pipe or a terminal gets an open file description of its own, with O_NONBLOCK,
// opened through /proc/self/fd: the flag never reaches the description the server shares with
// others (standard error under 2>&1, another writer of the pipe, the shell after the server ends).
// A socket is sent to with MSG_DONTWAIT. A regular file keeps ordinary writes: it is never full.
class OutputStream {
public:
  explicit OutputStream(int descriptor) : descriptor(descriptor) {}
  ~OutputStream();
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  // Switches a pipe, terminal or socket to writes that never wait. False when writes still can
  // wait: a file (which never does), or no description of its own could be opened.
  bool neverBlock();
  bool blocks() const { return kind == Kind::Blocking; }

  // One write that never waits (after neverBlock): the bytes taken, 0 when the output is full, -1
  // when it failed for good (the reader has gone).
  long writeSome(std::string_view bytes);
  // Writes everything, waiting if it must; gives up on an error.
  void writeWhole(std::string_view bytes);

  // What to watch for room while bytes wait.
  int handle() const { return kind == Kind::OwnDescription ? own : descriptor; }

private:
  enum class Kind : unsigned char { Blocking, OwnDescription, Socket };

  int descriptor;
  int own = -1;  // the description of our own, for a pipe or a terminal
  Kind kind = Kind::Blocking;
};

}  // namespace ostavin
