#include "ByteRing.h"

#include <algorithm>

namespace ostavin::gateway {

std::span<std::uint8_t> ByteRing::room() {
  const std::size_t capacity = storage_.size();
  const std::size_t tail = (head_ + size_) % capacity;
  // Free space runs from the tail to the end of the storage, or, once the data wraps, to the head.
  const std::size_t free = tail >= head_ && size_ < capacity ? capacity - tail : head_ - tail;
  return std::span<std::uint8_t>(storage_).subspan(tail, free);
}

void ByteRing::commit(std::size_t count) { size_ = std::min(size_ + count, storage_.size()); }

std::array<std::span<const std::uint8_t>, 2> ByteRing::data() const {
  const std::span<const std::uint8_t> all(storage_);
  const std::size_t first = std::min(size_, storage_.size() - head_);
  return {all.subspan(head_, first), all.subspan(0, size_ - first)};
}

void ByteRing::consume(std::size_t count) {
  // The head only moves forward, even when the ring empties: a read under way is filling the
  // room it was given behind the data, and its bytes must be found there.
  count = std::min(count, size_);
  size_ -= count;
  head_ = (head_ + count) % storage_.size();
}

}  // namespace ostavin::gateway
