#pragma once

#include <algorithm>
#include <vector>

namespace ostavin {

// Member lists and joined-channel lists are short (a handful of IDs): linear scans beat any index.
template <typename Id>
bool holdsId(const std::vector<Id>& list, Id id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Erases `id`, keeping the order of the others.
template <typename Id>
void eraseId(std::vector<Id>& list, Id id) {
  auto found = std::find(list.begin(), list.end(), id);
  if (found != list.end())
    list.erase(found);
}

}  // namespace ostavin
