#pragma once
// One line of text per event, so that tests compare what arrived with a readable table.

#include <string>

#include "ostavin/Event.h"

namespace ostavin::client::test {

// Bytes outside printable ASCII are written as \xNN.
std::string escaped(std::string_view bytes);

// For example: MemberUpdate channel=0 peer=1 master=0 name="bob". A Disconnected reads as it did
// before servers gave reasons ("Disconnected closed by the server"); describeEnd adds the server's.
std::string describe(const Event& event);

// Disconnected closed by the server (server: slow receiver "Slow receiver")
std::string describeEnd(const Disconnected& end);

}  // namespace ostavin::client::test
