#pragma once

#include <SFML/Network/TcpSocket.hpp>

namespace ostavin {

// SFML's TCP socket with its native descriptor reachable, for the calls SFML does not offer:
// sendmsg with MSG_DONTWAIT, receives that never block; and a descriptor made elsewhere adopted.
// Used only inside this folder.
class PeerSocket : public sf::TcpSocket {
public:
  using sf::TcpSocket::create;
  using sf::TcpSocket::getHandle;
};

}  // namespace ostavin
