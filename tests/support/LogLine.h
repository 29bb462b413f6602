#pragma once

#include <optional>
#include <string>

#include "log/LogColor.h"

namespace ostavin::test {

struct LogLine {
  std::optional<LogColor> color;  // none when the line does not have the log format
  std::string text;               // the text after the colour code
  std::string raw;                // the whole line as written, without its newline
};

// Decodes a raw log line; the format check is part of what tests assert.
LogLine parseLogLine(std::string raw);

}  // namespace ostavin::test
