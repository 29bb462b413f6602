#pragma once
// Revision 4's acknowledged stream, as the client keeps it across the connections of a session:
// how much of the server's stream it has read, and its own sends the server has not yet taken,
// which go out again after a resume.

#include <cstddef>
#include <cstdint>

#include "ostavin/OutgoingQueue.h"

namespace ostavin::client {

class AcknowledgedStream {
public:
  // What the client keeps of its own sends until the server says it has taken them.
  static constexpr std::size_t retentionLimit = std::size_t{256} << 10;
  // An acknowledgement is due early once this much has been read since the last one.
  static constexpr std::uint64_t acknowledgeEvery = std::uint64_t{64} << 10;

  AcknowledgedStream();

  // A whole counted message of `framedLength` bytes was read from the server.
  void read(std::size_t framedLength) { received_ += framedLength; }
  std::uint64_t received() const { return received_; }
  // A keep-alive says received(): the next acknowledgement is due 64 KiB later.
  void acknowledging() { acknowledgedReceived_ = received_; }
  bool acknowledgementDue() const { return received_ - acknowledgedReceived_ >= acknowledgeEvery; }

  // Counted sends, kept until taken. Past the bound the oldest whole messages go.
  void keep(ByteView bytes);
  // The server has taken the stream up to `position`. Acknowledgements only move forward: a
  // replayed heartbeat carries an older one.
  void taken(std::uint64_t position);

  // A session taken back: the server has taken up to `position`; what the client still keeps from
  // there on is to go out again, in order, before anything new.
  ByteView resume(std::uint64_t position);
  // After a resume, a heartbeat that says more was taken than the answer did is live, not replayed.
  bool live(std::uint64_t position) const { return position > resumedAt_; }
  // The server said it no longer held all that the client had not read (its Missed report).
  void serverMissed() { missed_ = true; }
  void ownLost() { lost_ = true; }
  // Whether anything may be lost since the last resume; the next resume starts afresh.
  bool takeMayHaveMissed();

  // A new session: nothing read yet, and its stream starts with `waiting` (sends made before the
  // answer).
  void restart(ByteView waiting);
  void clear();

private:
  std::uint64_t received_ = 0;
  std::uint64_t acknowledgedReceived_ = 0;
  OutgoingQueue kept_;             // own counted sends the server has not taken yet
  std::uint64_t keptFrom_ = 0;     // stream position of kept_'s first byte
  std::uint64_t resumedAt_ = 0;    // the resume answer's taken
  bool missed_ = false;            // the server's Missed came with this resume
  bool lost_ = false;              // sends dropped that the server had not taken
};

}  // namespace ostavin::client
