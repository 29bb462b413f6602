#pragma once
// Where ostavin-cli writes: one line per thing that happened, coloured on a terminal.

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace ostavin::cli {

enum class Tone {
  Plain,    // message text
  Info,     // what the client did or learnt
  Notice,   // others joining, leaving, renaming
  Channel,  // the [channel] in front of a line
  Name,     // a peer's name
  Private,  // a message to this client alone
  Error,    // refusals, failures
  Faint,    // what the client did not understand
};

class Screen {
public:
  Screen(std::FILE* out, bool color) : out_(out), color_(color) {}

  // `text` wrapped in its tone's colour (or as it is without colour). Network bytes must
  // have gone through printable() before.
  std::string paint(Tone tone, std::string_view text) const;

  void print(const std::string& line);  // writes the line and a newline, then flushes

  // Called before and after each printed line, so that a line editor can move its input line
  // out of the way and draw it again below.
  std::function<void()> beforePrint;
  std::function<void()> afterPrint;

private:
  std::FILE* out_;
  bool color_;
};

}  // namespace ostavin::cli
