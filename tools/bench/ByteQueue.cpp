#include "ByteQueue.h"

#include <cstring>

namespace bench {

ByteQueue::ByteQueue(std::size_t capacity)
    : storage_(capacity ? std::make_unique<std::uint8_t[]>(capacity) : nullptr), capacity_(capacity) {}

std::size_t ByteQueue::room() {
  // Move the waiting bytes (at most one partial message on the receive side) to the front once
  // the room behind them is under half the buffer, so that reads stay large.
  if (head_ > 0 && capacity_ - tail_ < capacity_ / 2) {
    std::memmove(storage_.get(), storage_.get() + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
  }
  return capacity_ - tail_;
}

std::uint8_t* ByteQueue::append(std::size_t count) {
  if (capacity_ - tail_ < count) {
    if (capacity_ - size() < count)
      return nullptr;
    std::memmove(storage_.get(), storage_.get() + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
  }
  std::uint8_t* at = storage_.get() + tail_;
  tail_ += count;
  return at;
}

void ByteQueue::consume(std::size_t count) {
  head_ += count;
  if (head_ == tail_)
    head_ = tail_ = 0;  // empty again: start over at the front, no move needed
}

}  // namespace bench
