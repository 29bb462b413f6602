#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// The part of Redis's RESP2 protocol that pub/sub needs: commands as arrays of bulk strings,
// and replies that are integers, simple strings, errors, or arrays of up to four of those or
// bulk strings (subscribe confirmations and pushed messages have three).

// One scalar: a bulk string ('$'), integer (':'), simple string ('+') or error ('-').
struct RespItem {
  char type = 0;
  const std::uint8_t* data = nullptr;  // bulk and simple strings, errors: points into the input
  std::size_t size = 0;
  long long integer = 0;

  std::string_view text() const { return {reinterpret_cast<const char*>(data), size}; }
};

struct RespValue {
  static constexpr std::size_t maxElements = 4;
  bool isArray = false;
  std::size_t elements = 0;  // for an array; a scalar reply is items[0]
  std::array<RespItem, maxElements> items{};
};

constexpr std::size_t respIncomplete = 0;
constexpr std::size_t respMalformed = static_cast<std::size_t>(-1);

// Reads the first value of [data, data + count): returns the bytes it takes, respIncomplete when
// it has not fully arrived, or respMalformed for anything this reader does not take.
std::size_t readRespValue(const std::uint8_t* data, std::size_t count, RespValue& value);

// A command as an array of bulk strings.
std::string respCommand(const std::vector<std::string_view>& words);

// "PUBLISH channel <data>" without the data bytes and the closing CRLF: the bytes that come before
// the data of every message a client publishes.
std::string respPublishPrefix(std::string_view channel, std::size_t dataSize);

}  // namespace bench
