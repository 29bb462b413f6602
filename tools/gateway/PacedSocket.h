#pragma once
// The browser's socket as the WebSocket library reads it, with reads that can be held back. The
// library answers every ping inside its own read, so a page that floods pings keeps the loop busy
// for as long as it sends; the gateway cannot stop that read, but it can hold back the next one.
// A held read waits, its buffers and handler kept, until the owner releases it; the bytes wait in
// the socket meanwhile and TCP slows the page down, as a full ring does for data.

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <utility>

namespace ostavin::gateway {

class PacedSocket {
public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using error_code = boost::system::error_code;

  explicit PacedSocket(socket_type socket) : socket_(std::move(socket)), parked_(socket_.get_executor()) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  // The socket itself: for plain HTTP, the library's time-outs and its teardown.
  socket_type& next_layer() { return socket_; }
  const socket_type& next_layer() const { return socket_; }

  // Reads started from now on wait until release(); one under way goes on.
  void hold() { held_ = true; }
  bool held() const { return held_; }
  void release() {
    held_ = false;
    parked_.cancel();  // a parked read goes on to the socket
  }
  // Closes the socket; a parked read ends with operation_aborted.
  void close(error_code& error) {
    socket_.close(error);
    parked_.cancel();
  }

  template <typename Buffers, typename Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto completion, const Buffers& into) {
          if (!held_) {
            socket_.async_read_some(into, std::move(completion));
            return;
          }
          parked_.expires_at(boost::asio::steady_timer::time_point::max());
          parked_.async_wait([this, into, completion = std::move(completion)](error_code) mutable {
            if (!socket_.is_open()) {
              std::move(completion)(make_error_code(boost::asio::error::operation_aborted), std::size_t{0});
              return;
            }
            socket_.async_read_some(into, std::move(completion));
          });
        },
        handler, buffers);
  }

  template <typename Buffers, typename Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

private:
  socket_type socket_;
  boost::asio::steady_timer parked_;  // never expires: release() or close() cancels it
  bool held_ = false;
};

// The closing handshake's end, as for the plain socket: found by the library through the type.
inline void teardown(boost::beast::role_type role, PacedSocket& socket, boost::system::error_code& error) {
  boost::beast::websocket::teardown(role, socket.next_layer(), error);
}

template <typename Handler>
void async_teardown(boost::beast::role_type role, PacedSocket& socket, Handler&& handler) {
  boost::beast::websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

}  // namespace ostavin::gateway
