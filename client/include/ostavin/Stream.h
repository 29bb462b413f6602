#pragma once
// The client's TCP connection: the socket, the bytes queued for it (the opening in front), the
// bounded receive buffer messages are cut from, what went wrong with it, and the read-out close
// of a connection the client ends on purpose.

#include <chrono>
#include <cstddef>

#include "ostavin/Descriptor.h"
#include "ostavin/IncomingStream.h"
#include "ostavin/OutgoingQueue.h"

// Declared only: the system's socket headers stay out of the library's headers (on Windows they
// would bring <windows.h> into every game that includes <ostavin/Client.h>).
struct sockaddr_in;

namespace ostavin::client {

class Stream {
public:
  using Clock = std::chrono::steady_clock;

  Stream(std::size_t receiveCapacity, std::size_t initialQueue, std::size_t queueLimit);

  int descriptor() const { return socket_.fd; }
  bool open() const { return socket_.fd >= 0; }

  // A new non-blocking socket that starts connecting. `error` is the system's, for NoSocket and
  // Failed (the socket is then closed).
  struct Opened {
    enum Kind : std::uint8_t { Connected, UnderWay, NoSocket, Failed } kind;
    int error;
  };
  Opened connect(const sockaddr_in& address);
  // Whether a connection under way is established: 0 yes, EINPROGRESS not yet, else its error.
  int connected() const;

  // Messages are framed into the queue; the opening goes in front of what waits, and while the
  // opening's answer is awaited (`holding`) only the opening goes out.
  OutgoingQueue& queue() { return outgoing_; }
  const OutgoingQueue& queue() const { return outgoing_; }
  bool putOpening(ByteView opening);
  void openingAnswered() { openingLeft_ = 0; }
  std::size_t openingLeft() const { return openingLeft_; }
  std::size_t sendable(bool holding) const;
  // Sends what it may without waiting; a failure is kept in error().
  void flush(bool holding);
  void shutSending();

  // Receives what the socket has, as far as the buffer holds it; true when any byte came.
  bool receive();
  CutResult next(Frame& frame) { return incoming_.next(frame); }
  void compact() { incoming_.compact(); }

  int error() const { return error_; }                 // errno of a failed send or receive
  bool closedByServer() const { return serverClosed_; }  // report after the buffered messages
  bool receivedAny() const { return receivedAny_; }    // not a revision-3 server's silent close

  // Ends the connection. `keepQueue` keeps the requests (not what is left of the opening) for the
  // connection that replaces this one.
  void close(bool keepQueue = false);

  // A connection ended on purpose: its sending side is shut, and it is read and dropped until the
  // server's close or `deadline`, so that unread bytes do not turn the close into a reset.
  void depart(Clock::time_point deadline);
  void readDeparting(Clock::time_point now);

private:
  Descriptor socket_;            // the connection, non-blocking
  IncomingStream incoming_;      // bounded receive buffer; events view into it
  OutgoingQueue outgoing_;       // bytes the socket has not taken yet
  std::size_t openingLeft_ = 0;  // opening bytes not yet sent
  int error_ = 0;
  bool serverClosed_ = false;
  bool receivedAny_ = false;
  Descriptor departing_;
  Clock::time_point departureDeadline_;
};

}  // namespace ostavin::client
