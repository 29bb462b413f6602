#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <sys/uio.h>

#include "Limits.h"

namespace ostavin {

// Bytes for one receiver that its socket did not take at once, in send order, in a ring: what is
// sent frees room for what comes next, so the storage a receiver holds is bounded by how far
// behind it is, never by how much went through it. Only a receiver that is behind pays for this
// copy; one that keeps up never touches it.
class Backlog {
public:
  bool empty() const { return count == 0; }
  std::size_t size() const { return count; }
  std::size_t capacity() const { return capacity_; }

  // The queued bytes as at most two parts (the ring may wrap); returns how many parts.
  int parts(iovec (&out)[2]) const {
    if (count == 0)
      return 0;
    const std::size_t first = std::min(count, capacity_ - head);
    out[0] = {storage.get() + head, first};
    if (first == count)
      return 1;
    out[1] = {storage.get(), count - first};
    return 2;
  }

  // Appends the parts, skipping the first `skip` bytes (those the socket already took).
  void append(const iovec* parts, int partCount, std::size_t skip) {
    std::size_t total = 0;
    for (int i = 0; i < partCount; ++i)
      total += parts[i].iov_len;
    reserve(count + total - skip);
    for (int i = 0; i < partCount; ++i) {
      auto* start = static_cast<const std::uint8_t*>(parts[i].iov_base);
      std::size_t length = parts[i].iov_len;
      if (skip >= length) {
        skip -= length;
        continue;
      }
      push(start + skip, length - skip);
      skip = 0;
    }
  }

  void consume(std::size_t taken) {
    taken = std::min(taken, count);
    head = (head + taken) & (capacity_ - 1);
    count -= taken;
    if (count == 0) {
      head = 0;
      if (capacity_ > backlogRetainedCapacity)
        release();  // a receiver that caught up does not keep a large queue for good
    }
  }

  // Keeps the first `keep` bytes, drops the rest.
  void truncate(std::size_t keep) { count = std::min(count, keep); }

  void clear() {
    count = 0;
    head = 0;
  }

  void release() {
    storage.reset();
    capacity_ = 0;
    clear();
  }

private:
  // Grows by doubling (capacity stays a power of two) and straightens the ring in the new storage.
  void reserve(std::size_t needed) {
    if (needed <= capacity_)
      return;
    std::size_t grown = capacity_ == 0 ? 4096 : capacity_;
    while (grown < needed)
      grown *= 2;
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[grown]);
    iovec queued[2] = {};
    std::size_t at = 0;
    for (int i = 0, n = parts(queued); i < n; ++i) {
      std::memcpy(bigger.get() + at, queued[i].iov_base, queued[i].iov_len);
      at += queued[i].iov_len;
    }
    storage = std::move(bigger);
    capacity_ = grown;
    head = 0;
  }

  void push(const std::uint8_t* bytes, std::size_t length) {
    const std::size_t tail = (head + count) & (capacity_ - 1);
    const std::size_t first = std::min(length, capacity_ - tail);
    std::memcpy(storage.get() + tail, bytes, first);
    std::memcpy(storage.get(), bytes + first, length - first);
    count += length;
  }

  std::unique_ptr<std::uint8_t[]> storage;
  std::size_t capacity_ = 0;  // a power of two, or 0
  std::size_t head = 0;       // position of the oldest queued byte
  std::size_t count = 0;      // queued bytes
};

}  // namespace ostavin
