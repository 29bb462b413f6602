/*
 * Fills a span from getrandom in a loop, because one call may return fewer bytes than asked for.
 * An interrupted call is retried; any other failure, or a call that returns nothing, gives false.
 */
#include "net/Entropy.h"

#include <cerrno>

#include <sys/random.h>

namespace ostavin {

bool fillRandom(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace ostavin
