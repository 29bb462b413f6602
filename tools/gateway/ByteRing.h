#pragma once
// Bytes on their way from one side of a WebSocket to the other: a fixed ring, filled by reads of
// one side and emptied by writes to the other. A full ring is the back-pressure signal: nothing
// more is read from the sender until the receiver has taken some.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ostavin::gateway {

class ByteRing {
public:
  explicit ByteRing(std::size_t capacity) : storage_(capacity) {}

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return storage_.size(); }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == storage_.size(); }

  // The free bytes right after the data, in one piece: where the next read lands. Empty only
  // when the ring is full. It stays valid while the data is consumed: a read may be under way
  // while a write empties the ring.
  std::span<std::uint8_t> room();
  // `count` bytes were written into room().
  void commit(std::size_t count);

  // The data, oldest first, in one or two pieces (the second is empty unless the data wraps).
  std::array<std::span<const std::uint8_t>, 2> data() const;
  // `count` bytes from the front were sent.
  void consume(std::size_t count);

private:
  std::vector<std::uint8_t> storage_;
  std::size_t head_ = 0;  // the oldest byte
  std::size_t size_ = 0;
};

}  // namespace ostavin::gateway
