#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ostavin {

// The classic 16-colour console palette; the value is the index into logColorCodes.
enum class LogColor : std::uint8_t {
  Black = 0,
  Blue = 1,
  Green = 2,    // channel list requests
  Cyan = 3,     // joins
  Red = 4,      // departures, too-short diagnostics
  Magenta = 5,  // no line uses it
  Yellow = 6,   // name changes
  LightGray = 7,
  DarkGray = 8,  // leaves
  LightBlue = 9,
  LightGreen = 10,
  LightCyan = 11,     // channel creation
  LightRed = 12,      // start-up, bind failure, channel destruction
  LightMagenta = 13,  // no line uses it
  LightYellow = 14,   // admissions
  White = 15,         // the timestamp prefix, time-outs
};

// ANSI select-graphic-rendition sequences, indexed by LogColor.
inline constexpr std::array<std::string_view, 16> logColorCodes = {
    "\033[0;30m", "\033[0;34m", "\033[0;32m", "\033[0;36m", "\033[0;31m", "\033[0;35m", "\033[0;33m", "\033[0;37m",
    "\033[1;30m", "\033[1;34m", "\033[1;32m", "\033[1;36m", "\033[1;31m", "\033[1;35m", "\033[1;33m", "\033[1;37m",
};

// Every code is this long, so the text of a line always starts at the same place.
inline constexpr std::size_t logColorLength = 7;

constexpr std::string_view colorCode(LogColor color) { return logColorCodes[static_cast<std::size_t>(color)]; }

}  // namespace ostavin
