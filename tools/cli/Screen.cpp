#include "Screen.h"

namespace ostavin::cli {

namespace {
const char* colorOf(Tone tone) {
  switch (tone) {
  case Tone::Plain:
    return "";
  case Tone::Info:
    return "\033[36m";
  case Tone::Notice:
    return "\033[90m";
  case Tone::Channel:
    return "\033[33m";
  case Tone::Name:
    return "\033[1;32m";
  case Tone::Private:
    return "\033[35m";
  case Tone::Error:
    return "\033[1;31m";
  case Tone::Faint:
    return "\033[2m";
  }
  return "";
}
}  // namespace

std::string Screen::paint(Tone tone, std::string_view text) const {
  const char* color = colorOf(tone);
  if (!color_ || *color == '\0')
    return std::string(text);
  return std::string(color) + std::string(text) + "\033[0m";
}

void Screen::print(const std::string& line) {
  if (beforePrint)
    beforePrint();
  std::fputs(line.c_str(), out_);
  std::fputc('\n', out_);
  // Piped output is read as it comes (by people and by tests), not when a buffer fills.
  std::fflush(out_);
  if (afterPrint)
    afterPrint();
}

}  // namespace ostavin::cli
