#pragma once
// One line of text per event, so that tests compare what arrived with a readable table.

#include <string>

#include "ostavin/Event.h"

namespace ostavin::client::test {

// Bytes outside printable ASCII are written as \xNN.
std::string escaped(std::string_view bytes);

// For example: MemberUpdate channel=0 peer=1 master=0 name="bob"
std::string describe(const Event& event);

}  // namespace ostavin::client::test
