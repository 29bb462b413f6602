#pragma once
// Views over the packed entry lists of the join response and the channel list. They read the
// bytes in place (no allocation) and are only built over lists whose every entry is complete.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "ostavin/Protocol.h"

namespace ostavin::client {

// One member of a channel the client has just joined: [peer u16][master u8][K u8][name K].
struct Member {
  PeerId peerId{};        // the member's ID
  bool master = false;    // whether it is the channel's master
  std::string_view name;  // raw name bytes

  // Reads one entry from the front of `bytes`; returns its length, or 0 if it is incomplete.
  static std::size_t read(ByteView bytes, Member& member);
};

// One visible channel of a channel list: [members u16][L u8][name L].
struct ChannelSummary {
  std::uint16_t memberCount = 0;  // every member, the master included
  std::string_view name;          // join a listed channel by this name

  static std::size_t read(ByteView bytes, ChannelSummary& summary);
};

template <class Entry>
class EntryList {
public:
  class iterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    iterator() = default;
    explicit iterator(ByteView rest) : rest_(rest) { load(); }
    reference operator*() const { return entry_; }
    pointer operator->() const { return &entry_; }
    iterator& operator++() {
      rest_ = rest_.subspan(length_);
      load();
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.rest_.size() == b.rest_.size(); }

  private:
    void load() {
      length_ = rest_.empty() ? 0 : Entry::read(rest_, entry_);
      if (length_ == 0)
        rest_ = {};  // an incomplete tail ends the walk
    }
    ByteView rest_;
    Entry entry_{};
    std::size_t length_ = 0;
  };

  EntryList() = default;
  explicit EntryList(ByteView bytes) : bytes_(bytes) {}

  iterator begin() const { return iterator(bytes_); }
  iterator end() const { return iterator(); }
  bool empty() const { return bytes_.empty(); }
  std::size_t size() const { return static_cast<std::size_t>(std::distance(begin(), end())); }
  ByteView bytes() const { return bytes_; }

  // True when `bytes` is a whole number of complete entries.
  static bool wellFormed(ByteView bytes) {
    Entry entry;
    while (!bytes.empty()) {
      const std::size_t length = Entry::read(bytes, entry);
      if (length == 0)
        return false;
      bytes = bytes.subspan(length);
    }
    return true;
  }

private:
  ByteView bytes_;
};

using MemberList = EntryList<Member>;
using ChannelSummaryList = EntryList<ChannelSummary>;

}  // namespace ostavin::client
