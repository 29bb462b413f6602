/*
 * Reads one member or channel summary entry from the front of a byte run, fills the output and
 * returns the number of bytes consumed. It returns 0 when the entry is truncated, so list walkers
 * can stop there.
 */
#include "ostavin/EntryList.h"

namespace ostavin::client {

namespace {
std::string_view textAt(ByteView bytes, std::size_t offset, std::size_t length) {
  return {reinterpret_cast<const char*>(bytes.data() + offset), length};
}
}  // namespace

std::size_t Member::read(ByteView bytes, Member& member) {
  if (bytes.size() < 4)
    return 0;
  const std::size_t nameLength = bytes[3];
  if (bytes.size() < 4 + nameLength)
    return 0;
  member.peerId = PeerId{wire::readU16(bytes.data())};
  member.master = bytes[2] != 0;
  member.name = textAt(bytes, 4, nameLength);
  // Example: name length 5 consumes 9 bytes; the name view aliases the input.
  return 4 + nameLength;
}

std::size_t ChannelSummary::read(ByteView bytes, ChannelSummary& summary) {
  if (bytes.size() < 3)
    return 0;
  const std::size_t nameLength = bytes[2];
  if (bytes.size() < 3 + nameLength)
    return 0;
  summary.memberCount = wire::readU16(bytes.data());
  summary.name = textAt(bytes, 3, nameLength);
  return 3 + nameLength;
}

}  // namespace ostavin::client
