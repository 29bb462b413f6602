/*
 * Identifies the journal's stream by matching a descriptor's device and inode against
 * JOURNAL_STREAM, and turns a sealed log line into the journal's "<N>" form by swapping its prefix
 * and escaping control bytes.
 */
#include "log/Journal.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include <sys/stat.h>

namespace ostavin {

bool isJournalStream(int output) {
  const char* named = std::getenv("JOURNAL_STREAM");
  if (named == nullptr)
    return false;
  const std::string_view text = named;
  const std::size_t colon = text.find(':');
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (colon == std::string_view::npos)
    return false;
  const auto [deviceEnd, deviceFailure] = std::from_chars(text.data(), text.data() + colon, device);
  const auto [inodeEnd, inodeFailure] = std::from_chars(text.data() + colon + 1, text.data() + text.size(), inode);
  // Each half must be digits only and not empty: "8:" fails because nothing follows the colon, and
  // "8:12x" fails because parsing stops before the end.
  if (colon == 0 || deviceFailure != std::errc() || deviceEnd != text.data() + colon || colon + 1 == text.size() ||
      inodeFailure != std::errc() || inodeEnd != text.data() + text.size())
    return false;
  struct stat status {};
  return ::fstat(output, &status) == 0 && static_cast<unsigned long long>(status.st_dev) == device &&
         static_cast<unsigned long long>(status.st_ino) == inode;
}

void rewriteForJournal(std::string& line, std::size_t textStart, JournalPriority priority) {
  // Priorities run from 3 to 7, so one digit suffices; Warning gives "<4>".
  const char prefix[3] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>'};
  line.replace(0, textStart, prefix, sizeof prefix);
  static constexpr char hex[] = "0123456789abcdef";
  // Stopping one byte short keeps the final newline unescaped.
  for (std::size_t i = sizeof prefix; i + 1 < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte >= 0x20 && byte != 0x7F)
      continue;
    const char escaped[4] = {'\\', 'x', hex[byte >> 4], hex[byte & 0xF]};
    line.replace(i, 1, escaped, sizeof escaped);
    // This jumps past the four inserted bytes so they are not scanned again; 0x1B becomes "\x1b".
    i += sizeof escaped - 1;
  }
}

}  // namespace ostavin
