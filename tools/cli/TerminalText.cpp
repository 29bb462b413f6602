/*
 * Prepares bytes from the network for a terminal: it escapes them for printing, decides whether
 * they are text, or summarises them in hex. printable and isBinary walk the bytes the same way,
 * passing ASCII one byte at a time and handing each other lead byte to sequenceLength. printable
 * escapes a bad byte and goes on with the next one, while isBinary stops at the first bad byte.
 */
#include "TerminalText.h"

#include <cstdint>
#include <cstdio>

namespace ostavin::cli {

namespace {

constexpr std::size_t tabWidth = 8;  // as terminals set their tab stops

// Appends exactly four characters, for example byte 0x1B becomes \x1B; `code` has room for those
// four and the NUL.
void escape(std::string& out, unsigned char byte) {
  char code[5];
  std::snprintf(code, sizeof code, "\\x%02X", byte);
  out += code;
}

// Length of the valid UTF-8 sequence at `at`, or 0. Overlong forms, surrogates and code
// points past U+10FFFF are invalid.
std::size_t sequenceLength(std::string_view bytes, std::size_t at, std::uint32_t& codePoint) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  std::size_t length = 0;
  std::uint32_t smallest = 0;
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, and leads from 0xF5 up would pass
  // U+10FFFF, so the ranges leave them out.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, codePoint = lead & 0x1F, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, codePoint = lead & 0x0F, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, codePoint = lead & 0x07, smallest = 0x10000;
  } else {
    return 0;
  }
  if (at + length > bytes.size())
    return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(bytes[at + i]);
    if ((next & 0xC0) != 0x80)
      return 0;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  // For example, E0 80 80 decodes to 0, which is below 0x800, so it is rejected as overlong.
  if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
    return 0;
  return length;
}

}  // namespace

std::string printable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Each passed code point counts as one column and each escape as four.
  std::size_t column = 0;  // for tab stops, counted from the start of the text
  for (std::size_t at = 0; at < bytes.size();) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    if (byte < 0x80) {
      if (byte == '\t') {
        // Column 3 gets 5 spaces to reach 8; column 8 gets a full 8.
        const std::size_t spaces = tabWidth - column % tabWidth;
        out.append(spaces, ' ');
        column += spaces;
      } else if (byte < 0x20 || byte == 0x7F) {
        escape(out, byte);
        column += 4;
      } else {
        out += static_cast<char>(byte);
        ++column;
      }
      ++at;
      continue;
    }
    std::uint32_t codePoint = 0;
    const std::size_t length = sequenceLength(bytes, at, codePoint);
    // Only the lead byte is escaped; the bytes after it are read again, so each stray continuation
    // byte gets an escape of its own.
    if (length == 0 || (codePoint >= 0x80 && codePoint <= 0x9F)) {  // C1 controls include CSI
      escape(out, byte);
      column += 4;
      ++at;
      continue;
    }
    out.append(bytes.substr(at, length));
    ++column;
    at += length;
  }
  return out;
}

bool isBinary(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    if (byte == 0)
      return true;
    if (byte < 0x80) {
      ++at;
      continue;
    }
    std::uint32_t codePoint = 0;
    const std::size_t length = sequenceLength(bytes, at, codePoint);
    if (length == 0)
      return true;
    at += length;
  }
  return false;
}

std::string hexSummary(std::string_view bytes) {
  constexpr std::size_t shown = 16;
  // `hex` holds " xx" and its NUL; 20 bytes show the first 16 followed by the ellipsis.
  std::string out = "[" + std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte:" : " bytes:");
  for (std::size_t at = 0; at < bytes.size() && at < shown; ++at) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02x", static_cast<unsigned char>(bytes[at]));
    out += hex;
  }
  if (bytes.size() > shown)
    out += " \xE2\x80\xA6";  // …
  return out + "]";
}

}  // namespace ostavin::cli
