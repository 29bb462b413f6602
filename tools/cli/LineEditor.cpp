#include "LineEditor.h"

#include <cstdio>
#include <cstdlib>
// libedit's readline.h needs FILE declared first.
#include <editline/readline.h>

namespace ostavin::cli {

namespace {
LineEditor* active = nullptr;  // readline's callbacks are plain functions

// libedit's callback mode takes Ctrl-D as a character; on an empty line it means the end of input.
int endOfInput(int, int) {
  if (rl_end == 0)
    active->endInput();
  return 0;
}
}  // namespace

LineEditor::LineEditor(std::string prompt) : prompt_(std::move(prompt)) {
  active = this;
  rl_callback_handler_install(prompt_.c_str(), &LineEditor::entered);
}

LineEditor::~LineEditor() {
  rl_callback_handler_remove();
  active = nullptr;
}

void LineEditor::entered(char* line) {
  if (line == nullptr) {
    active->ended_ = true;
    return;
  }
  if (*line != '\0')
    add_history(line);
  active->lines_.emplace_back(line);
  std::free(line);
}

void LineEditor::read() {
  // Bound before every key: libedit sets its key map up afresh after each entered line.
  rl_add_defun("ostavin-end-of-input", endOfInput, 4);
  const std::size_t before = lines_.size();
  rl_callback_read_char();
  // libedit leaves its character-at-a-time mode once a line is entered; from then on it would
  // block for a whole line and never pass an empty line's Ctrl-D to us. Installing the handler
  // again restores that mode.
  if (lines_.size() != before)
    rl_callback_handler_install(prompt_.c_str(), &LineEditor::entered);
}

bool LineEditor::nextLine(std::string& line) {
  if (lines_.empty())
    return false;
  line = std::move(lines_.front());
  lines_.pop_front();
  return true;
}

void LineEditor::hide() {
  // Back to the left margin and clear to the end of the line: the prompt and typed text go.
  std::fputs("\r\033[K", stdout);
}

void LineEditor::show() {
  rl_forced_update_display();
  std::fflush(stdout);
}

}  // namespace ostavin::cli
