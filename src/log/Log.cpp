#include "log/Log.h"

#include <cstring>

namespace ostavin {

namespace {

void writeTwoDigits(char* out, int value) {
  out[0] = static_cast<char>('0' + (value / 10) % 10);
  out[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

void formatLogPrefix(char (&out)[logPrefixLength], const std::tm& localTime) {
  std::string_view white = colorCode(LogColor::White);
  white.copy(out, white.size());
  char* clock = out + white.size();
  clock[0] = '[';
  writeTwoDigits(clock + 1, localTime.tm_hour);
  clock[3] = ':';
  writeTwoDigits(clock + 4, localTime.tm_min);
  clock[6] = ':';
  writeTwoDigits(clock + 7, localTime.tm_sec);
  clock[9] = ']';
  clock[10] = ' ';
}

namespace {

// Length of the valid UTF-8 sequence that `bytes` starts with, and its code point in `codePoint`;
// 0 when the first byte starts none: a stray continuation byte, an overlong form, a surrogate, a
// value past U+10FFFF or a sequence cut short.
std::size_t decodeUtf8(std::string_view bytes, char32_t& codePoint) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t least = 0;  // smaller values in this length are overlong
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
    least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    least = 0x10000;
  } else {
    return 0;
  }
  if (bytes.size() < length)
    return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(bytes[i]);
    if ((next & 0xC0) != 0x80)
      return 0;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return 0;
  codePoint = value;
  return length;
}

// C1 controls (U+0085 moves lines, U+009B starts a control sequence on some terminals) and the
// marks that reorder or redirect the text around them, which can make a line read differently
// from what it holds.
bool steersTerminal(char32_t codePoint) {
  return (codePoint >= 0x80 && codePoint <= 0x9F) || codePoint == 0x061C || codePoint == 0x200E ||
         codePoint == 0x200F || (codePoint >= 0x202A && codePoint <= 0x202E) ||
         (codePoint >= 0x2066 && codePoint <= 0x2069);
}

void appendEscaped(std::string& out, std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    char escaped[4] = {'\\', 'x', hex[byte >> 4], hex[byte & 0xF]};
    out.append(escaped, 4);
  }
}

}  // namespace

void appendClientText(std::string& out, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto byte = static_cast<unsigned char>(bytes[0]);
    std::size_t length = 1;
    char32_t codePoint = 0;
    if (byte < 0x20 || byte == 0x7F) {
      appendEscaped(out, bytes.substr(0, 1));
    } else if (byte == '\\') {
      out += "\\\\";  // keeps the escaped form unambiguous
    } else if (byte < 0x80) {
      out += bytes[0];
    } else if ((length = decodeUtf8(bytes, codePoint)) == 0) {
      length = 1;  // not UTF-8: this byte alone, then look again from the next one
      appendEscaped(out, bytes.substr(0, 1));
    } else if (steersTerminal(codePoint)) {
      appendEscaped(out, bytes.substr(0, length));
    } else {
      out.append(bytes.substr(0, length));
    }
    bytes.remove_prefix(length);
  }
}

void Log::seal(std::string& composed, LogEvent event) const {
  if (journal_) {
    composed += '\n';
    rewriteForJournal(composed, logPrefixLength + logColorLength, styleOf(event).priority);
    return;
  }
  std::tm localTime{};
  localtime_r(&wall, &localTime);
  char prefix[logPrefixLength];
  formatLogPrefix(prefix, localTime);
  composed.replace(0, logPrefixLength, prefix, logPrefixLength);
  composed.replace(logPrefixLength, logColorLength, colorCode(styleOf(event).color));
  composed += '\n';
}

void Log::finishLine(LogEvent event) {
  if (!enabled_)
    return;
  composed += line.size() + 1;
  if (!lineBudget.take(now)) {
    ++overLimit;
    return;
  }
  if (overLimit > 0)
    reportOverLimit();
  seal(line, event);
  if (grouping_) {
    // "<N>" and the newline of a line after the first are the entry's already.
    if (entry.empty())
      entry.assign(line, 0, line.size() - 1);
    else
      entry.append("; ").append(line, 3, line.size() - 4);
    return;
  }
  emit(line);
}

void Log::endEntry() {
  grouping_ = false;
  if (entry.empty())
    return;
  entry += '\n';
  emit(entry);
  entry.clear();
}

void Log::emit(std::string_view bytes) {
  if (!queueing) {
    output.writeWhole(bytes);
    return;
  }
  if (dropped > 0) {
    // Past a full queue: take lines again only once it is down to half, the count first.
    if (queueEnd - queueHead > logQueueBytes / 2) {
      ++dropped;
      return;
    }
    reportDropped();
  }
  offer(bytes);
}

void Log::offer(std::string_view bytes) {
  if (!hasQueued()) {
    long written = output.writeSome(bytes);
    if (written < 0)
      return;  // the reader has gone: nobody can read this line
    bytes.remove_prefix(static_cast<std::size_t>(written));
    if (bytes.empty())
      return;
  }
  // A line's unwritten rest always fits: the queue was empty, and it is far larger than a line.
  if (!enqueue(bytes))
    ++dropped;
}

bool Log::enqueue(std::string_view bytes) {
  const std::size_t queued = queueEnd - queueHead;
  if (queued + bytes.size() > queue.size())
    return false;
  if (queueEnd + bytes.size() > queue.size()) {
    std::memmove(queue.data(), queue.data() + queueHead, queued);
    queueHead = 0;
    queueEnd = queued;
  }
  std::memcpy(queue.data() + queueEnd, bytes.data(), bytes.size());
  queueEnd += bytes.size();
  return true;
}

void Log::reportDropped() {
  notice.assign(logPrefixLength + logColorLength, ' ');
  appendLogPart(notice, std::string_view("Log: "));
  appendLogPart(notice, dropped);
  appendLogPart(notice, std::string_view(" lines dropped while standard output was blocked"));
  seal(notice, LogEvent::LinesDropped);
  dropped = 0;
  offer(notice);
}

// Written outside the budget: it is what lets the operator see that lines are missing.
void Log::reportOverLimit() {
  limitNotice.assign(logPrefixLength + logColorLength, ' ');
  appendLogPart(limitNotice, std::string_view("Log: "));
  appendLogPart(limitNotice, overLimit);
  appendLogPart(limitNotice, std::string_view(" lines left out, over the limit of "));
  appendLogPart(limitNotice, logLinesPerSecond);
  appendLogPart(limitNotice, std::string_view(" lines a second"));
  seal(limitNotice, LogEvent::LinesDropped);
  overLimit = 0;
  emit(limitNotice);
}

void Log::writeQueued() {
  while (hasQueued()) {
    long written = output.writeSome({queue.data() + queueHead, queueEnd - queueHead});
    if (written == 0)
      break;  // full again: the owner waits for room
    if (written < 0) {
      // The reader has gone; what waited for it is lost with it.
      queueHead = queueEnd = 0;
      return;
    }
    queueHead += static_cast<std::size_t>(written);
  }
  if (!hasQueued())
    queueHead = queueEnd = 0;
  if (dropped > 0 && queueEnd - queueHead <= logQueueBytes / 2)
    reportDropped();
}

bool Log::queueWhenBlocked() {
  if (!enabled_ || !output.neverBlock())
    return false;
  queue.resize(logQueueBytes);
  queueing = true;
  return true;
}

}  // namespace ostavin
