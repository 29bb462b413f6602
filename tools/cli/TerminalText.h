#pragma once
// Bytes from the network made safe to print: a name or message must not be able to move the
// cursor, change colours, retitle the window or clear the screen of the person reading it.

#include <string>
#include <string_view>

namespace ostavin::cli {

// Valid UTF-8 passes, except control characters (C0, DEL, C1), which become \xNN like every
// byte that is not valid UTF-8. A tab becomes spaces up to the next stop of 8 columns.
std::string printable(std::string_view bytes);

// Data that is not text: not valid UTF-8, or holding a NUL byte (game data such as positions).
// Text with other control bytes is still text, printed with its escapes.
bool isBinary(std::string_view bytes);

// Binary data in a short form: "[4 bytes: 2c 01 96 00]", the first 16 bytes, then " …".
std::string hexSummary(std::string_view bytes);

}  // namespace ostavin::cli
