/*
 * Turns the server's log pipe into JSON lines for standard output without blocking. read pulls
 * bytes from the pipe, take cuts them into lines of at most maxLine bytes, and pass hands each
 * line to heard and, when there is an output, queues its jsonLogLine form in waiting_. write
 * drains waiting_ when poll says standard output has room. read stops while waiting_ is full, so
 * the caller's loop must keep calling write; finish runs both on its own at the end, within a time
 * limit.
 */
#include "ServerLog.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace ostavin::supervise {

namespace {

// syslog's names of the priorities, as the journal's "<N>" gives them.
constexpr std::string_view levels[] = {"emerg", "alert", "crit", "error", "warning", "notice", "info", "debug"};

// The length of the valid UTF-8 sequence `text` starts with, 0 when it starts none.
std::size_t utf8Length(std::string_view text) {
  // The caller must pass non-empty text, which appendJsonString does. Example: C3 A9 gives length
  // 2 and value (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80, so the result is 2.
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  unsigned value = 0;
  unsigned least = 0;
  // C0 and C1 are left out because they could only start overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1Fu, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0Fu, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07u, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length)
    return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80)
      return 0;
    value = (value << 6) | (next & 0x3Fu);
  }
  // Overlong forms (E0 80 80 gives 0, under 0x800), values past U+10FFFF and UTF-16 surrogates all
  // count as no sequence.
  return value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) ? 0 : length;
}

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    std::size_t length = 1;
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += text[0];
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\u00";
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    } else if (byte < 0x80) {
      out += text[0];
    } else if ((length = utf8Length(text)) > 0) {
      out.append(text.substr(0, length));
    } else {
      length = 1;
      // The backslash is itself JSON-escaped, so the decoded message reads \xHH; a lone 0xFF
      // becomes \xff.
      out += "\\\\x";
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    }
    text.remove_prefix(length);
  }
  out += '"';
}

// ESC '[' parameters, then a final byte in 0x40-0x7E: the colour codes of a terminal's line.
std::string withoutControlSequences(std::string_view line) {
  std::string text;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // An unterminated sequence runs end to the line's size and drops the rest of the line;
    // otherwise i lands on the final byte and the loop's ++i steps past it.
    if (line[i] == '\033' && i + 1 < line.size() && line[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < line.size() && !(line[end] >= 0x40 && line[end] <= 0x7E))
        ++end;
      i = end;
      continue;
    }
    text += line[i];
  }
  return text;
}

void appendTime(std::string& out, std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  out.append(text, length);
  out += '.';
  // Always three digits: 45 ms gives 0, 4 and 5, so the time ends .045Z.
  out += static_cast<char>('0' + milliseconds / 100);
  out += static_cast<char>('0' + milliseconds / 10 % 10);
  out += static_cast<char>('0' + milliseconds % 10);
  out += 'Z';
}

}  // namespace

std::string jsonLogLine(std::string_view line, std::chrono::system_clock::time_point time) {
  std::string_view level = "info";
  std::string text;
  if (line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>') {
    level = levels[line[1] - '0'];
    text = line.substr(3);
  } else {
    text = withoutControlSequences(line);
  }
  std::string out = "{\"time\":\"";
  appendTime(out, time);
  out += "\",\"level\":\"";
  out += level;
  out += "\",\"message\":";
  appendJsonString(out, text);
  out += "}\n";
  return out;
}

void ServerLog::pass(std::string_view line, std::chrono::system_clock::time_point now) {
  if (heard)
    heard(line);
  if (output_ >= 0)
    waiting_ += jsonLogLine(line, now);
}

void ServerLog::take(std::string_view bytes, std::chrono::system_clock::time_point now) {
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    // This is the room left for the line in progress, so no line that is passed on exceeds maxLine
    // bytes.
    const std::size_t room = maxLine - partial_.size();
    if (newline == std::string_view::npos && bytes.size() < room) {
      partial_.append(bytes);
      return;
    }
    const std::size_t taken = newline == std::string_view::npos ? room : std::min(newline, room);
    partial_.append(bytes.substr(0, taken));
    pass(partial_, now);
    partial_.clear();
    // A line cut at room is passed without a newline and the rest starts a new line. The newline
    // is consumed only when the cut falls on it.
    bytes.remove_prefix(taken + (taken == newline ? 1 : 0));
  }
}

void ServerLog::read(std::chrono::system_clock::time_point now) {
  // While waiting_ is full the pipe is left unread, so it fills and the server holds its lines
  // back.
  while (input_ >= 0 && waiting_.size() < maxWaiting) {
    char buffer[16384];
    const ssize_t count = ::read(input_, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0 && errno == EAGAIN)
      return;
    if (count <= 0) {  // the end: every process that could write has gone
      if (!partial_.empty())
        pass(partial_, now);
      partial_.clear();
      input_ = -1;  // the descriptor is the ServerChild's to close
      return;
    }
    take({buffer, static_cast<std::size_t>(count)}, now);
  }
}

void ServerLog::write() {
  // At most PIPE_BUF after poll said there is room: a pipe that said so takes it without blocking.
  const std::size_t size = std::min<std::size_t>(waiting_.size(), 4096);
  const ssize_t written = ::write(output_, waiting_.data(), size);
  // A partial write leaves the unwritten tail at the front for the next call.
  if (written > 0)
    waiting_.erase(0, static_cast<std::size_t>(written));
  else if (written < 0 && errno != EAGAIN && errno != EINTR)
    output_ = -1, waiting_.clear();  // nobody reads it any more: the lines have nowhere to go
}

void ServerLog::finish(std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    read(std::chrono::system_clock::now());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The loop ends when neither direction wants watching or patience is spent; read runs first,
    // so the pipe's last bytes are taken even at zero patience.
    if ((!wantsInput() && !wantsOutput()) || left.count() <= 0)
      return;
    pollfd watches[2] = {{wantsInput() ? input_ : -1, POLLIN, 0}, {wantsOutput() ? output_ : -1, POLLOUT, 0}};
    // A timeout or a poll error ends the wait, leaving whatever is still waiting unwritten.
    if (::poll(watches, 2, static_cast<int>(left.count())) <= 0)
      return;
    if (watches[1].revents != 0)
      write();
  }
}

}  // namespace ostavin::supervise
