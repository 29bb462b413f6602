#include "MetricsEndpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Http.h"
#include "MetricsText.h"

namespace ostavin::supervise {

MetricsEndpoint::~MetricsEndpoint() {
  for (Connection& connection : connections_)
    ::close(connection.socket);
  if (listener_ >= 0)
    ::close(listener_);
}

bool MetricsEndpoint::listen(const ListenAddress& address, std::string& error) {
  listener_ = ::socket(address.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  // A restarted supervisor takes its port back at once, past the old connections' TIME_WAIT.
  if (listener_ >= 0)
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0 ||
      ::listen(listener_, backlog) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

std::string MetricsEndpoint::name() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET6) {
    const auto& ip6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &ip6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(ip6.sin6_port));
  }
  const auto& ip4 = reinterpret_cast<const sockaddr_in&>(address);
  ::inet_ntop(AF_INET, &ip4.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(ip4.sin_port));
}

void MetricsEndpoint::watch(std::vector<pollfd>& watches) {
  firstWatch_ = watches.size();
  watches.push_back({listener_, POLLIN, 0});
  for (const Connection& connection : connections_)
    watches.push_back({connection.socket, static_cast<short>(connection.answer.empty() ? POLLIN : POLLOUT), 0});
}

void MetricsEndpoint::handle(const std::vector<pollfd>& watches, Clock::time_point now) {
  // The connections first, by the index they were watched at; accepting appends to the list.
  const std::size_t watched = std::min(connections_.size(), watches.size() - firstWatch_ - 1);
  std::vector<Connection> kept;
  kept.reserve(connections_.size());
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    const short revents = i < watched ? watches[firstWatch_ + 1 + i].revents : 0;
    if (serve(connections_[i], revents, now))
      kept.push_back(std::move(connections_[i]));
    else
      ::close(connections_[i].socket);
  }
  connections_ = std::move(kept);
  if (watches[firstWatch_].revents & POLLIN)
    accept(now);
}

std::optional<Clock::time_point> MetricsEndpoint::due() const {
  std::optional<Clock::time_point> first;
  for (const Connection& connection : connections_) {
    const Clock::time_point next = connection.answer.empty() ? connection.requestDeadline : connection.deadline;
    first = first ? std::min(*first, next) : next;
  }
  return first;
}

void MetricsEndpoint::accept(Clock::time_point now) {
  for (;;) {
    const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket < 0)
      return;  // EAGAIN: all taken; anything else: the client is gone already
    if (connections_.size() >= maxConnections && !makeRoom(now)) {
      ::close(socket);  // a scraper retries; the ones being answered finish first
      continue;
    }
    connections_.push_back(Connection{socket, {}, {}, 0, now + requestTimeLimit, now + timeLimit});
  }
}

// Frees the place of the connection that has waited longest for its request (the oldest: they are
// kept in the order they came). Its request may have come meanwhile: it is read first, and
// answered if it is whole, so that a burst of connections behind a scrape does not push it out.
bool MetricsEndpoint::makeRoom(Clock::time_point now) {
  for (auto connection = connections_.begin(); connection != connections_.end(); ++connection) {
    if (!connection->answer.empty())
      continue;
    const bool open = serve(*connection, POLLIN, now);
    if (open && !connection->answer.empty())
      continue;  // now being answered: it keeps its place
    ::close(connection->socket);
    connections_.erase(connection);
    return true;
  }
  return false;
}

bool MetricsEndpoint::serve(Connection& connection, short revents, Clock::time_point now) {
  if (now >= connection.deadline || (connection.answer.empty() && now >= connection.requestDeadline))
    return false;
  if (connection.answer.empty() && (revents & (POLLIN | POLLHUP | POLLERR))) {
    // Everything that has come, so that no unread byte turns the close into a reset that could
    // overtake the answer; past the longest head, only the first bytes are kept.
    bool ended = false;  // a client may close its side once it has asked
    for (;;) {
      char buffer[4096];
      const ssize_t count = ::recv(connection.socket, buffer, sizeof buffer, 0);
      if (count < 0 && errno != EAGAIN && errno != EINTR)
        return false;
      if (count <= 0) {
        ended = count == 0;
        break;
      }
      const std::size_t room = maxRequestBytes + 1 - std::min(connection.received.size(), maxRequestBytes + 1);
      connection.received.append(buffer, std::min(static_cast<std::size_t>(count), room));
    }
    connection.answer = answer(connection.received, now);
    if (connection.answer.empty())
      return !ended;    // more of the head to come, unless it has gone without asking
    revents = POLLOUT;  // try to send at once: the socket has room for a small answer
  }
  if (!connection.answer.empty() && (revents & (POLLOUT | POLLHUP | POLLERR))) {
    const ssize_t sent = ::send(connection.socket, connection.answer.data() + connection.sent,
                                connection.answer.size() - connection.sent, MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EINTR)
      return false;
    if (sent > 0)
      connection.sent += static_cast<std::size_t>(sent);
    if (connection.sent < connection.answer.size())
      return true;
    ::shutdown(connection.socket, SHUT_WR);
    return false;
  }
  return true;
}

std::string MetricsEndpoint::answer(const std::string& received, Clock::time_point now) {
  const std::optional<http::RequestHead> head = http::requestHead(received);
  if (!head) {
    if (received.size() <= maxRequestBytes)
      return "";
    return http::response(431, "Request Header Fields Too Large", "text/plain", "request head too large\n");
  }
  if (head->method.empty())
    return http::response(400, "Bad Request", "text/plain", "not an HTTP/1 request\n");
  const std::string path = head->target.substr(0, head->target.find('?'));
  if (path != "/metrics")
    return http::response(404, "Not Found", "text/plain", "the metrics are at /metrics\n");
  if (head->method != "GET")
    return http::response(405, "Method Not Allowed", "text/plain", "GET only\n");
  return http::response(200, "OK", metricsContentType, text ? text(now) : "");
}

}  // namespace ostavin::supervise
