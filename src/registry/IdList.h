#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ostavin {

// Member lists and joined-channel lists are short (a handful of IDs): linear scans beat any index.
inline bool holdsId(const std::vector<std::uint16_t>& list, std::uint16_t id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Erases `id`, keeping the order of the others.
inline void eraseId(std::vector<std::uint16_t>& list, std::uint16_t id) {
  auto found = std::find(list.begin(), list.end(), id);
  if (found != list.end())
    list.erase(found);
}

}  // namespace ostavin
