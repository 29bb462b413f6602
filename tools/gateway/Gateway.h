#pragma once
// The gateway: accepts browsers' connections on one port, keeps the list of those open, and
// looks at their time-outs. Each connection is a Connection (Connection.h): a plain HTTP request
// for a file, or a WebSocket carried to the server over a TCP connection of its own.
// One thread: everything runs in the handlers of one io_context.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "Clock.h"
#include "GatewayLog.h"
#include "GatewaySettings.h"

namespace ostavin::gateway {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Connection;

class Gateway {
public:
  Gateway(asio::io_context& io, GatewaySettings settings, Clock clock, GatewayLog& log);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Finds the server's address and starts listening; false, with a log line, when either fails.
  bool start();
  // The port listened on: the one asked for, or the one the system chose for 0.
  std::uint16_t port() const { return port_; }
  // Stops accepting and closes every connection, WebSockets with "gateway shutting down"; the
  // io_context runs out once the last one is closed.
  void stop();

  // For the connections.
  const GatewaySettings& settings() const { return settings_; }
  const tcp::endpoint& serverEndpoint() const { return server_; }
  Milliseconds now() const { return clock_.now(); }
  GatewayLog& log() { return log_; }
  void enter(Connection* connection);
  void leave(Connection* connection);

private:
  void accept();
  void admit(tcp::socket socket, unsigned id);
  void refuseFull(tcp::socket& socket, unsigned id);
  void watchLog();
  void armSweep();
  void sweep();

  asio::io_context& io_;
  GatewaySettings settings_;
  Clock clock_;
  GatewayLog& log_;
  tcp::acceptor acceptor_;
  tcp::endpoint server_;  // resolved once at start
  std::uint16_t port_ = 0;
  asio::steady_timer sweepTimer_;
  asio::posix::stream_descriptor logOutput_;  // watched for room while log lines wait
  bool watchingLog_ = false;
  std::vector<Connection*> open_;  // every connection alive, in the order they came
  unsigned nextId_ = 1;            // numbers connections in the log
  bool stopping_ = false;
};

// Runs a gateway until SIGINT or SIGTERM has stopped it and its connections are closed; the exit
// status for main: 0, or 1 when it could not start.
int runGateway(const GatewaySettings& settings, Clock clock = Clock());

}  // namespace ostavin::gateway
