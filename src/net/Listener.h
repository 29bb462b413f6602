#pragma once

#include <cstdint>
#include <optional>

#include <SFML/Network/TcpListener.hpp>

#include "net/Connection.h"

namespace ostavin {

// The server's TCP listener. It sets SO_REUSEADDR before binding (SFML binds and listens in one
// call and sets no option), so a restarted server binds at once although connections it closed
// still wait out TIME_WAIT; on Linux this does not let a second server share the port.
class Listener {
public:
  bool listen(std::uint16_t port);
  void close();
  // The next waiting connection, or nothing when none is waiting or the accept failed.
  std::optional<Connection> accept();

private:
  friend class EventLoop;
  struct Socket : sf::TcpListener {
    using sf::TcpListener::create;
    using sf::TcpListener::getHandle;
  };
  int handle() const { return socket.getHandle(); }

  Socket socket;
};

}  // namespace ostavin
