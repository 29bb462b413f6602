/*
 * Drives one HTTP call to a port on the loopback address without blocking. start() opens a
 * non-blocking socket and begins the connect; watch() asks the loop for writability while bytes
 * remain to send and for readability after that; step() completes the connect, sends what it can,
 * then reads until the peer closes. Each ending after the socket opened goes through finish(),
 * which closes it so busy() turns false, and only then is an outcome returned.
 */
#include "SdkExchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Http.h"

namespace ostavin::supervise {

namespace {
// Enough of an answer for its status line; the rest is read and dropped.
constexpr std::size_t keptAnswerBytes = 256;
}  // namespace

SdkExchange::~SdkExchange() {
  if (socket_ >= 0)
    ::close(socket_);
}

std::optional<SdkExchange::Outcome> SdkExchange::start(const SdkRequest& request, Clock::time_point now) {
  // Resets the per-call state, so one exchange can be reused for call after call once finish() has
  // run.
  request_ = request;
  outgoing_ = http::request(request.method(), request.path(), request.body());
  received_.clear();
  connected_ = false;
  deadline_ = now + timeLimit;
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket_ < 0)
    return Outcome{false, std::strerror(errno)};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A non-blocking connect usually reports EINPROGRESS; step() then learns the result from
  // SO_ERROR once the socket is writable.
  if (::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    connected_ = true;
  else if (errno != EINPROGRESS)  // on loopback a refusal comes at once
    return finish(false, std::strerror(errno));
  return std::nullopt;  // the loop waits until the socket is writable
}

pollfd SdkExchange::watch() const {
  // The request is never empty, so until it is fully sent POLLOUT also signals that the connect
  // finished.
  const short events = outgoing_.empty() ? POLLIN : POLLOUT;
  return pollfd{socket_, events, 0};
}

std::optional<SdkExchange::Outcome> SdkExchange::step(short revents, Clock::time_point now) {
  // Checked before the socket's events, so a late call fails even when ready; 2000 ms gives "no
  // answer within 2 s".
  if (now >= deadline_)
    return finish(false, "no answer within " + std::to_string(timeLimit.count() / 1000) + " s");
  if (!connected_ && (revents & (POLLOUT | POLLERR | POLLHUP))) {
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0)
      return finish(false, std::strerror(error));
    connected_ = true;
  }
  if (connected_ && !outgoing_.empty() && (revents & POLLOUT)) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a partial send
    // leaves the rest for the next POLLOUT.
    const ssize_t sent = ::send(socket_, outgoing_.data(), outgoing_.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EINTR)
      return finish(false, std::strerror(errno));
    if (sent > 0)
      outgoing_.erase(0, static_cast<std::size_t>(sent));
  }
  if (connected_ && outgoing_.empty() && (revents & (POLLIN | POLLHUP | POLLERR))) {
    char buffer[4096];
    for (;;) {
      const ssize_t count = ::recv(socket_, buffer, sizeof buffer, 0);
      if (count > 0) {
        // With 200 bytes kept and 4096 read, room is 56: 56 are kept and the rest dropped, but
        // reading goes on to the close.
        const std::size_t room = keptAnswerBytes > received_.size() ? keptAnswerBytes - received_.size() : 0;
        received_.append(buffer, std::min(static_cast<std::size_t>(count), room));
        continue;
      }
      // Only recv returning 0, the peer's close, ends the answer; EAGAIN waits for more.
      if (count < 0 && (errno == EAGAIN || errno == EINTR))
        return std::nullopt;
      if (count < 0)
        return finish(false, std::strerror(errno));
      break;  // the end of the answer
    }
    const std::optional<int> status = http::responseStatus(received_);
    if (!status)
      return finish(false, received_.empty() ? "closed without an answer" : "an answer cut short");
    if (*status < 200 || *status > 299) {
      // A status of 0 is reported as not HTTP and not attached to the outcome.
      Outcome outcome = finish(false, *status == 0 ? "an answer that is not HTTP" : "answered " + std::to_string(*status));
      if (*status != 0)
        outcome.status = status;
      return outcome;
    }
    Outcome outcome = finish(true, "");
    outcome.status = status;
    return outcome;
  }
  return std::nullopt;
}

SdkExchange::Outcome SdkExchange::finish(bool succeeded, std::string failure) {
  ::close(socket_);
  socket_ = -1;
  return Outcome{succeeded, std::move(failure)};
}

}  // namespace ostavin::supervise
