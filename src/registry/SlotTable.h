#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace ostavin {

// Records by small numeric ID. A lookup is one vector index; `entries` keeps creation order, which
// is the order in which the main loop, the time-out check and the channel list walk the records.
// Record provides reset(): its empty state, which new records start in and the placeholder is set
// back to.
template <typename Record>
class SlotTable {
public:
  struct Entry {
    std::uint16_t id;
    std::unique_ptr<Record> record;  // entries own the records
  };

  // The record under `id`, or the freshly reset placeholder when the ID is free. Writes into the
  // placeholder are lost at the next lookup of a free ID. Grows `slots` to cover the ID.
  Record& get(std::uint16_t id) {
    grow(id);
    if (Record* record = slots[id])
      return *record;
    placeholder.reset();
    return placeholder;
  }

  bool contains(std::uint16_t id) const { return id < slots.size() && slots[id] != nullptr; }

  // The record under `id`, or null when the ID is free; never grows `slots`.
  const Record* find(std::uint16_t id) const { return contains(id) ? slots[id] : nullptr; }

  // Lowest free ID below `limit`, so freed IDs are handed out again first.
  std::optional<std::uint16_t> lowestFreeId(std::uint16_t limit) {
    for (std::uint32_t id = 0; id < limit; ++id) {
      grow(static_cast<std::uint16_t>(id));
      if (slots[id] == nullptr)
        return static_cast<std::uint16_t>(id);
    }
    return std::nullopt;
  }

  // Allocates an empty record under a free ID and appends it to `entries`; a taken ID is left alone.
  void create(std::uint16_t id) {
    grow(id);
    if (slots[id] != nullptr)
      return;
    auto record = std::make_unique<Record>();
    slots[id] = record.get();
    entries_.push_back({id, std::move(record)});
  }

  // Frees the record and its owned parts, keeping the order of the other entries.
  void remove(std::uint16_t id) {
    if (!contains(id))
      return;
    Record* record = slots[id];
    auto entry =
        std::find_if(entries_.begin(), entries_.end(), [record](const Entry& e) { return e.record.get() == record; });
    entries_.erase(entry);
    slots[id] = nullptr;
  }

  std::size_t count() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t slotCount() const { return slots.size(); }

private:
  void grow(std::uint16_t id) {
    if (id >= slots.size())
      slots.resize(std::size_t{id} + 1, nullptr);
  }

  std::vector<Record*> slots;   // index = ID; null when the ID is free
  std::vector<Entry> entries_;  // live records in creation order
  Record placeholder;           // handed out for free IDs; never in slots or entries
};

}  // namespace ostavin
