#pragma once

#include "Bytes.h"

// Payloads of requests, responses and notifications, written out byte by byte from the wire
// layout so that a test states exactly what it expects.
namespace ostavin::test {

inline Bytes length8(std::string_view value) { return bytes({static_cast<int>(value.size() & 0xFF)}); }

inline Bytes setNameRequest(std::string_view name) { return bytes({1}) + text(name); }
inline Bytes joinRequest(std::string_view channel, int flags = 0) { return bytes({2, flags}) + text(channel); }
inline Bytes leaveRequest(int channel) { return bytes({3}) + u16(channel); }
inline Bytes channelListRequest() { return bytes({4}); }

inline Bytes nameDone(std::string_view name) { return bytes({1, 1}) + length8(name) + text(name); }
inline Bytes refusal(int code, std::string_view subject, std::string_view error) {
  return bytes({code, 0}) + length8(subject) + text(subject) + text(error);
}
inline Bytes joinCreated(std::string_view channel, int id) {
  return bytes({2, 1, 1}) + length8(channel) + text(channel) + u16(id);
}
// Followed by memberEntry for each member that was there before.
inline Bytes joinedExisting(std::string_view channel, int id) {
  return bytes({2, 1, 0}) + length8(channel) + text(channel) + u16(id);
}
inline Bytes memberEntry(int peer, bool master, std::string_view name) {
  return u16(peer) + bytes({master ? 1 : 0}) + length8(name) + text(name);
}
inline Bytes leaveDone(int channel) { return bytes({3, 1}) + u16(channel); }
inline Bytes channelListEntry(int members, std::string_view channel) {
  return u16(members) + length8(channel) + text(channel);
}
inline Bytes memberUpdate(int channel, int peer, bool master, std::string_view name) {
  return u16(channel) + u16(peer) + bytes({master ? 1 : 0}) + text(name);
}
inline Bytes memberLeft(int channel, int peer) { return u16(channel) + u16(peer); }

// Relayed messages: what a sender sends, and what a receiver sees of either kind (tag, channel,
// sender, data).
inline Bytes channelMessage(int tag, int channel, const Bytes& data) { return bytes({tag}) + u16(channel) + data; }
inline Bytes peerMessage(int tag, int channel, int target, const Bytes& data) {
  return bytes({tag}) + u16(channel) + u16(target) + data;
}
inline Bytes relayed(int tag, int channel, int sender, const Bytes& data) {
  return bytes({tag}) + u16(channel) + u16(sender) + data;
}

}  // namespace ostavin::test
