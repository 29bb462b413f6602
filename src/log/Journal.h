#pragma once

#include <cstddef>
#include <string>

#include "log/LogEvent.h"

namespace ostavin {

// Whether `output` is the journal's stream: systemd names the stream it connects standard output
// to in JOURNAL_STREAM ("DEVICE:INODE", decimal), so a descriptor whose device and inode match is
// that stream. A terminal, a file or a pipe that a program started from such a service writes to
// instead does not match, although it inherited the variable.
bool isJournalStream(int output);

// Turns a sealed log line (`textStart` bytes of time and colour codes, the text, '\n') into the
// journal's form: "<N>" for its priority, then the text, and no other byte below 0x20 than the
// final newline (the journal stamps the time itself, and shows a line with control bytes as a
// blob). A control byte in the text, which no line has, would be written as \xHH.
void rewriteForJournal(std::string& line, std::size_t textStart, JournalPriority priority);

}  // namespace ostavin
