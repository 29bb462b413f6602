#pragma once
// Building byte strings for tests: raw({0x00, 0x01}) + "name".

#include <cstdint>
#include <initializer_list>
#include <string>

#include "ostavin/Protocol.h"

namespace ostavin::client::test {

inline std::string raw(std::initializer_list<int> values) {
  std::string bytes;
  for (const int value : values)
    bytes += static_cast<char>(value);
  return bytes;
}

inline std::string u16(unsigned value) { return raw({static_cast<int>(value & 0xFF), static_cast<int>(value >> 8)}); }

inline ByteView view(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

inline std::string text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// What a client sends first, and a stand-in server's accepted Connect answer for peer 2.
inline const std::string handshakeBytes = raw({0, 0, 0x0B, 0}) + "revision 3";
inline const std::string accepted = raw({0x00, 11, 0, 1, 2, 0}) + "banner!";

// One message with the 2-byte header (payloads up to 253 bytes).
inline std::string frame(int type, const std::string& payload) {
  return raw({type, static_cast<int>(payload.size())}) + payload;
}

// Revision 4: the client's opening, the handshake and the Connect request with the key of the
// session to take back (all zero: a new one), and a stand-in server's answers.
inline const std::string noKey(16, '\0');
inline const std::string sessionKey =
    raw({0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18, 0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90});
inline std::string opening4(const std::string& key = noKey) {
  return raw({0, 0, 0x0B, 0}) + "revision 4" + raw({0x00, 0x11, 0x00}) + key;
}
inline std::string answer4(int status, int peer, const std::string& key = sessionKey,
                           const std::string& banner = "b4") {
  return frame(0x00, raw({0, status}) + u16(static_cast<unsigned>(peer)) + key + banner);
}
inline std::string closing(int reason, const std::string& text) { return frame(0xC0, raw({reason}) + text); }

// The acknowledged form: the Connect request ends with what the client has read of the server's
// stream, and the accepted answer carries what the server has taken of the client's.
inline std::string u64(std::uint64_t value) {
  std::string bytes;
  for (int shift = 0; shift < 64; shift += 8)
    bytes += static_cast<char>((value >> shift) & 0xFF);
  return bytes;
}
inline std::string acknowledgedOpening(const std::string& key = noKey, std::uint64_t received = 0) {
  return raw({0, 0, 0x0B, 0}) + "revision 4" + raw({0x00, 0x19, 0x00}) + key + u64(received);
}
inline std::string acknowledgedAnswer(int status, int peer, std::uint64_t taken, const std::string& key = sessionKey,
                                      const std::string& banner = "b4") {
  return frame(0x00, raw({0, status}) + u16(static_cast<unsigned>(peer)) + key + u64(taken) + banner);
}

}  // namespace ostavin::client::test
