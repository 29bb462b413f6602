#pragma once

#include <SFML/Network/TcpSocket.hpp>

namespace ostavin {

// SFML's TCP socket with its native descriptor reachable, for the calls SFML does not offer:
// sendmsg with MSG_DONTWAIT, receives that never block. Used only inside this folder.
class PeerSocket : public sf::TcpSocket {
public:
  using sf::TcpSocket::getHandle;
};

}  // namespace ostavin
