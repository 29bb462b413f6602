#include "Gateway.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <csignal>
#include <memory>

#include "Connection.h"

namespace ostavin::gateway {

namespace {

// A test clock moves between the loop's waits: look again soon, as the server does.
constexpr Milliseconds manualSweep{5};

constexpr std::string_view fullAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nServer: ostavin-gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 43\r\nConnection: close\r\n\r\nthe gateway is full: too many connections\r\n";

std::string describe(const Address& address) { return address.host + ":" + std::to_string(address.port); }

std::string originsText(const std::vector<std::string>& origins) {
  if (origins.empty())
    return "its own pages";
  std::string text;
  for (const std::string& origin : origins)
    text += (text.empty() ? "" : ", ") + origin;
  return text;
}

}  // namespace

Gateway::Gateway(asio::io_context& io, GatewaySettings settings, Clock clock, GatewayLog& log)
    : io_(io), settings_(std::move(settings)), clock_(clock), log_(log), acceptor_(io), sweepTimer_(io) {}

Gateway::~Gateway() = default;

bool Gateway::start() {
  error_code error;
  tcp::resolver resolver(io_);
  const auto servers = resolver.resolve(tcp::v4(), settings_.server.host, std::to_string(settings_.server.port), error);
  if (error || servers.empty()) {
    log_.write("Cannot find the server's address " + describe(settings_.server) + ": " + error.message());
    return false;
  }
  server_ = servers.begin()->endpoint();
  const auto listens =
      resolver.resolve(settings_.listen.host, std::to_string(settings_.listen.port), tcp::resolver::passive, error);
  if (!error && !listens.empty()) {
    const tcp::endpoint where = listens.begin()->endpoint();
    acceptor_.open(where.protocol(), error);
    if (!error)
      acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
      acceptor_.bind(where, error);
    if (!error)
      acceptor_.listen(asio::socket_base::max_listen_connections, error);
  }
  if (error || listens.empty()) {
    log_.write("Cannot listen on " + describe(settings_.listen) + ": " + error.message());
    return false;
  }
  port_ = acceptor_.local_endpoint().port();
  log_.write("Ostavin gateway on " + settings_.listen.host + ":" + std::to_string(port_) + " for the server at " +
             server_.address().to_string() + ":" + std::to_string(server_.port()) + "; WebSockets from " +
             originsText(settings_.origins) +
             (settings_.staticRoot.empty() ? "; no files" : "; files from " + settings_.staticRoot));
  accept();
  armSweep();
  return true;
}

void Gateway::accept() {
  acceptor_.async_accept([this](error_code error, tcp::socket socket) {
    if (stopping_)
      return;
    if (!error) {
      const unsigned id = nextId_++;
      if (open_.size() >= settings_.maxConnections) {
        refuseFull(socket, id);
      } else {
        std::make_shared<Connection>(*this, std::move(socket), id)->start();
      }
    }
    // Out of descriptors: the next accept waits for the sweep's interval, not in a busy loop.
    if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space) {
      log_.write("Cannot accept: " + error.message());
      auto wait = std::make_shared<asio::steady_timer>(io_, settings_.sweepInterval);
      wait->async_wait([this, wait](error_code) { accept(); });
      return;
    }
    accept();
  });
}

// The answer is short enough for any socket's buffer: written at once, with no state kept.
void Gateway::refuseFull(tcp::socket& socket, unsigned id) {
  error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  log_.write("#" + std::to_string(id) + " " + peer.address().to_string() + ":" + std::to_string(peer.port()) +
             ": 503 the gateway is full (" + std::to_string(open_.size()) + " connections)");
  socket.non_blocking(true, error);
  asio::write(socket, asio::buffer(fullAnswer), error);
  socket.shutdown(tcp::socket::shutdown_send, error);
  socket.close(error);
}

void Gateway::armSweep() {
  sweepTimer_.expires_after(clock_.isManual() ? manualSweep : settings_.sweepInterval);
  sweepTimer_.async_wait([this](error_code error) {
    if (!error)
      sweep();
  });
}

void Gateway::sweep() {
  const Milliseconds now = clock_.now();
  // A copy: a connection may end, and leave the list, while it is swept.
  const std::vector<Connection*> connections = open_;
  for (Connection* connection : connections)
    if (std::find(open_.begin(), open_.end(), connection) != open_.end())
      connection->sweep(now);
  if (!stopping_ || !open_.empty())
    armSweep();
}

void Gateway::stop() {
  if (stopping_)
    return;
  stopping_ = true;
  log_.write("Stopping: closing " + std::to_string(open_.size()) + " connections");
  error_code ignored;
  acceptor_.close(ignored);
  const std::vector<Connection*> connections = open_;
  for (Connection* connection : connections)
    if (std::find(open_.begin(), open_.end(), connection) != open_.end())
      connection->stop();
}

void Gateway::enter(Connection* connection) { open_.push_back(connection); }

void Gateway::leave(Connection* connection) { std::erase(open_, connection); }

int runGateway(const GatewaySettings& settings, Clock clock) {
  asio::io_context io(1);  // one thread: no locking anywhere
  GatewayLog log;
  Gateway gateway(io, settings, clock, log);
  if (!gateway.start())
    return 1;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](error_code error, int) {
    if (!error)
      gateway.stop();
  });
  io.run();
  log.write("Stopped");
  return 0;
}

}  // namespace ostavin::gateway
