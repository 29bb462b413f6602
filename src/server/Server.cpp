#include "server/Server.h"

namespace ostavin {

Server::Server() { channelsByName.max_load_factor(1.0f); }

// Sockets still open belong to the records; closing them here keeps an embedded server (tests)
// from leaking them. The product never gets here: it runs until it is terminated.
Server::~Server() {
  for (const auto& entry : peers.entries())
    delete entry.record->socket;
  for (const auto& entry : pending.entries())
    delete entry.record->socket;
}

std::int64_t Server::uptime() const {
  return uptimeOrigin + uptimeClock.getElapsedTime().asMicroseconds() / 1000;
}

} // namespace ostavin
