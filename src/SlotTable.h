#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "Check.h"

namespace ostavin {

// Records by small numeric ID (a PeerId, a ChannelId, a pending slot). A lookup is one vector
// index; `entries` keeps creation order, which is the order in which the loop, the time-out check
// and the channel list walk the records. get() is for IDs known to be live, and checks it; find()
// is for the maybe-cases. Records are allocated once, when created, and never move.
template <typename Record, typename Id = std::uint16_t>
class SlotTable {
public:
  struct Entry {
    Id id;
    std::unique_ptr<Record> record;  // entries own the records
  };

  Record& get(Id id) {
    OSTAVIN_CHECK(contains(id));
    return *slots[index(id)];
  }
  const Record& get(Id id) const {
    OSTAVIN_CHECK(contains(id));
    return *slots[index(id)];
  }
  Record* find(Id id) { return contains(id) ? slots[index(id)] : nullptr; }
  const Record* find(Id id) const { return contains(id) ? slots[index(id)] : nullptr; }
  bool contains(Id id) const { return index(id) < slots.size() && slots[index(id)] != nullptr; }

  // Lowest free ID below `limit`, so freed IDs are handed out again first.
  std::optional<Id> lowestFreeId(std::uint16_t limit) const {
    for (std::uint32_t number = 0; number < limit; ++number)
      if (!contains(Id(number)))
        return Id(number);
    return std::nullopt;
  }

  // A new record, constructed from `arguments`, under a free ID; appended to `entries`.
  template <typename... Arguments>
  Record& create(Id id, Arguments&&... arguments) {
    OSTAVIN_CHECK(!contains(id));
    if (index(id) >= slots.size())
      slots.resize(index(id) + 1, nullptr);
    auto record = std::make_unique<Record>(std::forward<Arguments>(arguments)...);
    slots[index(id)] = record.get();
    entries_.push_back({id, std::move(record)});
    return *slots[index(id)];
  }

  // Frees the record and its owned parts, keeping the order of the other entries.
  void remove(Id id) {
    OSTAVIN_CHECK(contains(id));
    Record* record = slots[index(id)];
    auto entry =
        std::find_if(entries_.begin(), entries_.end(), [record](const Entry& e) { return e.record.get() == record; });
    entries_.erase(entry);
    slots[index(id)] = nullptr;
  }

  std::size_t count() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }

private:
  static std::size_t index(Id id) {
    if constexpr (std::is_enum_v<Id>)
      return static_cast<std::size_t>(id);
    else
      return id;
  }

  std::vector<Record*> slots;   // index = ID; null when the ID is free
  std::vector<Entry> entries_;  // live records in creation order
};

}  // namespace ostavin
