#pragma once
// A socket that closes itself and moves with its owner.

#include <utility>

namespace ostavin::client {

struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  ~Descriptor() { reset(); }
  void reset(int next = -1);
};

}  // namespace ostavin::client
