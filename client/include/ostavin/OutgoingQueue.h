#pragma once
// Bytes waiting for the TCP socket: messages are framed straight into it, header first.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "ostavin/Protocol.h"

namespace ostavin::client {

class OutgoingQueue {
public:
  // Starts with `initialCapacity` bytes; grows by doubling, never past `limit` queued bytes.
  OutgoingQueue(std::size_t initialCapacity, std::size_t limit);

  // Frames one message whose payload is the concatenation of `parts`. Returns false, and
  // queues nothing, when the queue would pass its limit.
  bool push(std::uint8_t typeByte, std::initializer_list<ByteView> parts);

  // Queues bytes as they are (the handshake).
  bool pushRaw(ByteView bytes);

  // Puts bytes as they are in front of what waits: the opening of a connection made again, ahead
  // of the requests that were made for the first one.
  bool pushFront(ByteView bytes);

  ByteView pending() const { return ByteView(storage_).subspan(start_, end_ - start_); }
  void consume(std::size_t sent);
  std::size_t size() const { return end_ - start_; }
  void clear() { start_ = end_ = 0; }

private:
  std::uint8_t* reserve(std::size_t count);

  std::vector<std::uint8_t> storage_;  // grows only while the backlog outgrows it
  std::size_t start_ = 0;              // first byte not yet sent
  std::size_t end_ = 0;                // one past the last queued byte
  std::size_t limit_;                  // most bytes that may wait at once
};

}  // namespace ostavin::client
