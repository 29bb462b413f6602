/*
 * Parses one RESP2 value at a time from a byte range without copying, so strings in the result
 * point into the input and stay valid only as long as those bytes do. Each reader returns the
 * position just past what it read: 0 means more bytes are needed and respMalformed means the bytes
 * cannot be taken. A caller can therefore retry an incomplete read once more data has arrived. The
 * builders produce commands as arrays of bulk strings.
 */
#include "Resp.h"

#include <cstring>

namespace bench {

namespace {

constexpr long long longestBulk = 512ll * 1024 * 1024;  // Redis's own limit on a bulk string

// Reads the decimal number that ends with CRLF at `at`. Returns the position after the CRLF,
// 0 when the line is incomplete, respMalformed when it is no number.
std::size_t readLineNumber(const std::uint8_t* data, std::size_t count, std::size_t at, long long& number) {
  bool negative = false;
  if (at < count && data[at] == '-') {
    negative = true;
    ++at;
  }
  long long value = 0;
  std::size_t digits = 0;
  for (; at < count && data[at] >= '0' && data[at] <= '9'; ++at, ++digits) {
    // At most 18 digits are taken, which keeps value within a long long; a 19th digit makes the
    // line malformed even when the number would fit.
    if (digits == 18)
      return respMalformed;
    value = value * 10 + (data[at] - '0');
  }
  // A digit run that reaches the end of the data is incomplete. A stray byte where the CRLF
  // belongs, or no digits at all, is malformed.
  if (at + 2 > count)
    return respIncomplete;
  if (digits == 0 || data[at] != '\r' || data[at + 1] != '\n')
    return respMalformed;
  number = negative ? -value : value;
  return at + 2;
}

// Reads one scalar at `at`; returns the position after it, 0 or respMalformed as above.
std::size_t readItem(const std::uint8_t* data, std::size_t count, std::size_t at, RespItem& item) {
  if (at >= count)
    return respIncomplete;
  item.type = static_cast<char>(data[at]);
  switch (item.type) {
  case ':':
    return readLineNumber(data, count, at + 1, item.integer);
  case '+':
  case '-': {
    const void* end = std::memchr(data + at + 1, '\r', count - at - 1);
    if (!end)
      return respIncomplete;
    const std::size_t cr = static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - data);
    if (cr + 2 > count)
      return respIncomplete;
    if (data[cr + 1] != '\n')
      return respMalformed;
    item.data = data + at + 1;
    item.size = cr - at - 1;
    return cr + 2;
  }
  case '$': {
    long long length = 0;
    const std::size_t body = readLineNumber(data, count, at + 1, length);
    if (body == respIncomplete || body == respMalformed)
      return body;
    if (length < 0 || length > longestBulk)
      return respMalformed;  // no nil replies in pub/sub
    // Example: "$5\r\nhello\r\n" read from 0 gives body 4 and end 9. It needs 11 bytes and returns
    // 11, with the item pointing at "hello".
    const std::size_t end = body + static_cast<std::size_t>(length);
    if (end + 2 > count)
      return respIncomplete;
    if (data[end] != '\r' || data[end + 1] != '\n')
      return respMalformed;
    item.data = data + body;
    item.size = static_cast<std::size_t>(length);
    return end + 2;
  }
  default:
    return respMalformed;
  }
}

}  // namespace

std::size_t readRespValue(const std::uint8_t* data, std::size_t count, RespValue& value) {
  if (count == 0)
    return respIncomplete;
  if (data[0] != '*') {
    value.isArray = false;
    value.elements = 0;
    return readItem(data, count, 0, value.items[0]);
  }
  long long elements = 0;
  std::size_t at = readLineNumber(data, count, 1, elements);
  if (at == respIncomplete || at == respMalformed)
    return at;
  // readItem has no case for '*', so nested arrays are malformed, and so is any array longer than
  // the four items RespValue holds.
  if (elements < 0 || elements > static_cast<long long>(RespValue::maxElements))
    return respMalformed;
  value.isArray = true;
  value.elements = static_cast<std::size_t>(elements);
  for (std::size_t i = 0; i < value.elements; ++i) {
    at = readItem(data, count, at, value.items[i]);
    if (at == respIncomplete || at == respMalformed)
      return at;
  }
  return at;
}

std::string respCommand(const std::vector<std::string_view>& words) {
  std::string command = "*" + std::to_string(words.size()) + "\r\n";
  for (std::string_view word : words) {
    command += "$" + std::to_string(word.size()) + "\r\n";
    command += word;
    command += "\r\n";
  }
  return command;
}

std::string respPublishPrefix(std::string_view channel, std::size_t dataSize) {
  std::string prefix = "*3\r\n$7\r\nPUBLISH\r\n$" + std::to_string(channel.size()) + "\r\n";
  prefix += channel;
  prefix += "\r\n$" + std::to_string(dataSize) + "\r\n";
  return prefix;
}

}  // namespace bench
