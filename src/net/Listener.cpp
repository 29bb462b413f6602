/*
 * Opens the listening socket directly so that SO_REUSEADDR is set before bind, then hands the
 * descriptor to SFML. accept wraps each new connection in a PeerSocket owned by a Connection.
 */
#include "net/Listener.h"

#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/PeerSocket.h"

namespace ostavin {

bool Listener::listen(std::uint16_t port) {
  // Closing first lets listen run again without leaving an earlier socket open.
  close();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return false;
  }
  socket.create(fd);  // SFML adopts the descriptor; accept and close work as usual from here
  return true;
}

void Listener::close() { socket.close(); }

std::optional<Connection> Listener::accept() {
  auto accepted = std::make_unique<PeerSocket>();
  if (socket.accept(*accepted) != sf::Socket::Done)
    return std::nullopt;
  return Connection(std::move(accepted));
}

}  // namespace ostavin
