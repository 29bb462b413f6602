#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace bench {

// A fixed-size byte buffer used both ways: bytes waiting to be sent, and bytes received but not
// yet cut into messages. Allocated once per connection so that the run itself never allocates.
class ByteQueue {
public:
  explicit ByteQueue(std::size_t capacity = 0);

  const std::uint8_t* data() const { return storage_.get() + head_; }
  std::size_t size() const { return tail_ - head_; }
  std::size_t capacity() const { return capacity_; }

  // Room at the end, after moving the waiting bytes to the front if that makes more room.
  std::size_t room();
  std::uint8_t* end() { return storage_.get() + tail_; }

  // Marks `count` bytes written at end() as part of the queue.
  void grow(std::size_t count) { tail_ += count; }

  // Appends `count` bytes and returns where to write them, or nullptr when they do not fit.
  std::uint8_t* append(std::size_t count);

  // Drops `count` bytes from the front.
  void consume(std::size_t count);

private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;  // first waiting byte
  std::size_t tail_ = 0;  // one past the last waiting byte
};

}  // namespace bench
