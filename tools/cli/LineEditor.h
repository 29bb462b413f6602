#pragma once
// Typed input on a terminal, through libedit's readline-compatible callback interface: keys are
// read as they come (the poll loop never blocks on a half-typed line), lines can be edited and
// recalled from history, and printed lines appear above the input line, which is redrawn intact.

#include <deque>
#include <string>

namespace ostavin::cli {

class LineEditor {
public:
  explicit LineEditor(std::string prompt);  // takes over the terminal; one at a time
  ~LineEditor();                            // gives it back as it was
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // Reads what standard input has; call when poll() reports it readable.
  void read();
  // The next whole line, typed and entered.
  bool nextLine(std::string& line);
  bool hasLine() const { return !lines_.empty(); }
  bool ended() const { return ended_; }  // Ctrl-D on an empty line
  void endInput() { ended_ = true; }

  // Around printing: clears the input line, then draws the prompt and the typed text again.
  void hide();
  void show();

private:
  static void entered(char* line);

  std::string prompt_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

}  // namespace ostavin::cli
