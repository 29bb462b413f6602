/*
 * Runs the gateway's accept loop and its housekeeping on one io_context. start resolves the server
 * once and opens the listener. accept then hands each new socket to refuseFull when open_ already
 * holds maxConnections, or else to admit, which may make room among connections still waiting for
 * their request. Connections join and leave open_ through enter and leave. The sweep timer passes
 * them the time and starts the watch that drains queued log lines. After stop, the sweep stops
 * re-arming once open_ is empty, so io.run returns.
 */
#include "Gateway.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>

#include "Connection.h"
#include "OriginPolicy.h"

namespace ostavin::gateway {

namespace {

// A test clock moves between the loop's waits: look again soon, as the server does.
constexpr Milliseconds manualSweep{5};

// Content-Length counts the body with its CRLF: 41 characters plus 2, so 43.
constexpr std::string_view fullAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nServer: ostavin-gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 43\r\nConnection: close\r\n\r\nthe gateway is full: too many connections\r\n";

std::string describe(const Address& address) { return address.host + ":" + std::to_string(address.port); }

// An empty list reads as "its own pages"; {"a", "b"} gives "a, b".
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
    : io_(io), settings_(std::move(settings)), clock_(clock), log_(log), acceptor_(io), sweepTimer_(io),
      logOutput_(io) {}

Gateway::~Gateway() = default;

bool Gateway::start() {
  error_code error;
  tcp::resolver resolver(io_);
  // Only IPv4 addresses are asked for, and the first one found serves every Connection.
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
    // Each step runs only while no earlier one failed, so error holds the first failure for the
    // log line below.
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
  // Read back from the socket, so a listen port of 0 logs the port the system picked.
  port_ = acceptor_.local_endpoint().port();
  log_.write("Ostavin gateway on " + settings_.listen.host + ":" + std::to_string(port_) + " for the server at " +
             server_.address().to_string() + ":" + std::to_string(server_.port()) + "; WebSockets from " +
             originsText(settings_.origins) +
             (settings_.staticRoot.empty() ? "; no files" : "; files from " + settings_.staticRoot));
  if (!listensOnLoopbackOnly(settings_.listen.host) && settings_.hosts.empty())
    log_.write("Listening beyond loopback without --host: pages must name the gateway by an IP address or "
               "localhost; give --host with the name players use");
  // Both the accept loop and the sweep are armed here, so io.run has work once start returns true.
  accept();
  armSweep();
  return true;
}

void Gateway::accept() {
  acceptor_.async_accept([this](error_code error, tcp::socket socket) {
    // After stop has closed the acceptor, its pending accept completes here; arming no new accept
    // lets the loop run out.
    if (stopping_)
      return;
    if (!error) {
      // Refused sockets take a number too, so ids in the log stay unique across both paths.
      const unsigned id = nextId_++;
      if (open_.size() >= settings_.maxConnections) {
        refuseFull(socket, id);
      } else {
        admit(std::move(socket), id);
      }
    }
    // Out of descriptors: the next accept waits for the sweep's interval, not in a busy loop.
    if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space) {
      log_.write("Cannot accept: " + error.message());
      // The timer is owned by a shared_ptr that its own handler holds, so it lives until it fires.
      auto wait = std::make_shared<asio::steady_timer>(io_, settings_.sweepInterval);
      wait->async_wait([this, wait](error_code) { accept(); });
      return;
    }
    accept();
  });
}

void Gateway::admit(tcp::socket socket, unsigned id) {
  error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error)
    return;  // gone already
  const AddressKey address = addressKeyOf(peer.address());
  // The addresses of the connections still waiting for a request are kept side by side with those
  // connections, so the index makeRoomFor returns picks both.
  std::vector<AddressKey> waiting;
  std::vector<Connection*> waitingConnections;
  for (Connection* connection : open_) {
    if (connection->waitsForRequest()) {
      waiting.push_back(connection->addressKey());
      waitingConnections.push_back(connection);
    }
  }
  // When makeRoomFor gives an index, that waiting connection is told to make room, and whether it
  // shares the new peer's address.
  if (const auto oldest = makeRoomFor(waiting, address, settings_.requests))
    waitingConnections[*oldest]->makeRoom(waiting[*oldest] == address);
  std::make_shared<Connection>(*this, std::move(socket), id, address)->start();
}

// The answer is short enough for any socket's buffer: written at once, with no state kept.
void Gateway::refuseFull(tcp::socket& socket, unsigned id) {
  error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  // Errors are ignored throughout: a peer that has gone still gets a log line, and the write and
  // close then fail quietly.
  log_.write("#" + std::to_string(id) + " " + peer.address().to_string() + ":" + std::to_string(peer.port()) +
             ": 503 the gateway is full (" + std::to_string(open_.size()) + " connections)");
  // Non-blocking, so asio::write cannot stall the single thread when the peer's buffer is full.
  socket.non_blocking(true, error);
  asio::write(socket, asio::buffer(fullAnswer), error);
  socket.shutdown(tcp::socket::shutdown_send, error);
  socket.close(error);
}

void Gateway::armSweep() {
  // With a manual test clock the sweep looks every 5 ms; otherwise it waits sweepInterval.
  sweepTimer_.expires_after(clock_.isManual() ? manualSweep : settings_.sweepInterval);
  sweepTimer_.async_wait([this](error_code error) {
    if (!error)
      sweep();
  });
}

void Gateway::sweep() {
  watchLog();
  const Milliseconds now = clock_.now();
  // A copy: a connection may end, and leave the list, while it is swept.
  const std::vector<Connection*> connections = open_;
  for (Connection* connection : connections)
    if (std::find(open_.begin(), open_.end(), connection) != open_.end())
      connection->sweep(now);
  // While running, or while any connection is still closing, the sweep re-arms itself.
  if (!stopping_ || !open_.empty()) {
    armSweep();
  } else {
    error_code ignored;
    logOutput_.close(ignored);  // nothing else keeps the loop running
  }
}

void Gateway::stop() {
  // A second signal or call does nothing.
  if (stopping_)
    return;
  stopping_ = true;
  log_.write("Stopping: closing " + std::to_string(open_.size()) + " connections");
  error_code ignored;
  // Closing completes the pending accept with an error; its handler sees stopping_ and arms no new
  // one.
  acceptor_.close(ignored);
  const std::vector<Connection*> connections = open_;
  for (Connection* connection : connections)
    if (std::find(open_.begin(), open_.end(), connection) != open_.end())
      connection->stop();
}

// Lines that wait for the log's reader go out as soon as it has room again. Looked at from the
// sweep: a line waits at most that long before the watch starts.
void Gateway::watchLog() {
  if (watchingLog_ || !log_.hasQueued())
    return;
  if (!logOutput_.is_open()) {
    // The descriptor is duplicated because closing logOutput_ at the end closes the descriptor it
    // holds; the log's own output stays open.
    const int watched = ::dup(log_.outputHandle());
    // On a failed dup or assign the lines stay queued, and the next sweep tries again.
    if (watched < 0)
      return;
    error_code error;
    logOutput_.assign(watched, error);
    if (error)
      return;
  }
  // Keeps a later sweep from starting a second wait while one is pending.
  watchingLog_ = true;
  logOutput_.async_wait(asio::posix::descriptor_base::wait_write, [this](error_code error) {
    watchingLog_ = false;
    if (error)
      return;
    // Once there is room, the queued lines are written, and the watch restarts itself while
    // anything still waits.
    log_.writeQueued();
    watchLog();
  });
}

void Gateway::enter(Connection* connection) { open_.push_back(connection); }

void Gateway::leave(Connection* connection) { std::erase(open_, connection); }

int runGateway(const GatewaySettings& settings, Clock clock) {
  // A log reader that goes away (`ostavin-gateway | head`) costs the lines, not the gateway.
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);  // one thread: no locking anywhere
  // The log writes to descriptor 1 and is switched to its queue before start, so even start's
  // lines never block on a slow reader.
  GatewayLog log(1, clock);
  log.queueWhenBlocked();
  Gateway gateway(io, settings, clock, log);
  if (!gateway.start())
    return 1;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The handler runs on the loop's only thread, and io.run returns before these locals go, so
  // capturing by reference holds.
  signals.async_wait([&](error_code error, int) {
    if (!error)
      gateway.stop();
  });
  // Returns only when no handler is pending, which stop brings about once the last connection is
  // gone.
  io.run();
  log.write("Stopped");
  log.writeQueued();  // one more try, without waiting
  return 0;
}

}  // namespace ostavin::gateway
