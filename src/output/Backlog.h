#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <sys/uio.h>

#include "Limits.h"

namespace ostavin {

// Bytes for one receiver that its socket did not take at once, in send order. Only a receiver
// that is behind pays for this copy; one that keeps up never touches it.
class Backlog {
public:
  bool empty() const { return head == bytes.size(); }
  std::size_t size() const { return bytes.size() - head; }
  const std::uint8_t* data() const { return bytes.data() + head; }

  // Appends the parts, skipping the first `skip` bytes (those the socket already took).
  void append(const iovec* parts, int partCount, std::size_t skip) {
    for (int i = 0; i < partCount; ++i) {
      auto* start = static_cast<const std::uint8_t*>(parts[i].iov_base);
      std::size_t length = parts[i].iov_len;
      if (skip >= length) {
        skip -= length;
        continue;
      }
      bytes.insert(bytes.end(), start + skip, start + length);
      skip = 0;
    }
  }

  void consume(std::size_t count) {
    head += count;
    if (head < bytes.size())
      return;
    if (bytes.capacity() > backlogRetainedCapacity)
      release();  // a receiver that caught up does not keep a large queue for good
    else
      clear();
  }

  void clear() {
    bytes.clear();
    head = 0;
  }

  void release() {
    std::vector<std::uint8_t>().swap(bytes);
    head = 0;
  }

private:
  std::vector<std::uint8_t> bytes;  // queued bytes; those before `head` have gone out
  std::size_t head = 0;
};

} // namespace ostavin
