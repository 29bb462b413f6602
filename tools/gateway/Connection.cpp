#include "Connection.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>

#include "Gateway.h"
#include "GatewayLog.h"
#include "OriginPolicy.h"
#include "StaticFiles.h"

namespace ostavin::gateway {

namespace {

// A request line and its headers; far more than a browser's WebSocket upgrade needs.
constexpr std::uint32_t requestHeaderLimit = 8192;
// RFC 6455: a close frame's reason fits in 123 bytes.
constexpr std::size_t closeReasonLimit = 123;
constexpr std::string_view serverName = "ostavin-gateway";

std::array<asio::const_buffer, 2> buffersOf(const ByteRing& ring) {
  const auto pieces = ring.data();
  return {asio::buffer(pieces[0].data(), pieces[0].size()), asio::buffer(pieces[1].data(), pieces[1].size())};
}

std::string addressOf(const tcp::socket& socket) {
  error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  return error ? "unknown address" : peer.address().to_string() + ":" + std::to_string(peer.port());
}

bool isAbort(const error_code& error) { return error == asio::error::operation_aborted; }

}  // namespace

Connection::Connection(Gateway& gateway, tcp::socket socket, unsigned id, const AddressKey& address)
    : gateway_(gateway), id_(id), address_(address), ws_(std::move(socket)), server_(ws_.get_executor()),
      controlFrames_(gateway.settings().controlFramesPerSecond, gateway.settings().controlFrameBurst) {
  from_ = addressOf(clientSocket());
  gateway_.enter(this);
}

Connection::~Connection() {
  if (opened_) {
    const Why why = why_.value_or(Why::ClientGone);
    const CloseCode close = closeCodeOf(why);
    std::string line = "#" + std::to_string(id_) + " closed: " + std::string(close.text);
    if (!detail_.empty())
      line += ": " + detail_;
    line += " (" + std::to_string(why == Why::ClientClosed ? clientCode_ : close.code) + ") after " +
            std::to_string((gateway_.now() - openedAt_).count() / 1000) + " s; " + std::to_string(bytesToServer_) +
            " bytes to the server, " + std::to_string(bytesToClient_) + " to the client";
    gateway_.log().write(line);
  }
  gateway_.leave(this);
}

void Connection::start() {
  error_code ignored;
  // Game messages are small and should leave at once rather than wait to be coalesced.
  clientSocket().set_option(tcp::no_delay(true), ignored);
  readRequest();
}

// --- HTTP ---

void Connection::readRequest() {
  phase_ = Phase::Request;
  phaseStarted_ = gateway_.now();
  parser_.emplace();
  parser_->header_limit(requestHeaderLimit);
  http::async_read(clientSocket(), requestBuffer_, *parser_,
                   [self = shared_from_this()](error_code error, std::size_t) { self->onRequest(error); });
}

void Connection::onRequest(error_code error) {
  if (phase_ != Phase::Request)
    return;  // timed out or stopped meanwhile, and logged there
  if (error) {
    // A browser opens spare connections that it closes unused: not worth a line.
    const bool silent = !parser_->got_some() && requestBuffer_.size() == 0;
    if (silent || isAbort(error)) {
      closeClientNow();
      return;
    }
    if (error == http::error::end_of_stream || error == asio::error::eof || error == asio::error::connection_reset) {
      logRequest("closed in the middle of a request");
      closeClientNow();
      return;
    }
    answer(http::status::bad_request, "not an HTTP request (" + error.message() + ")");
    return;
  }
  const auto& request = parser_->get();
  const std::string_view host = request[http::field::host];
  if (!hostAllowed(gateway_.settings().hosts, gateway_.settings().listen.host, host)) {
    answer(http::status::misdirected_request, "host " + printable(host) + " is not this gateway's (see --host)");
    return;
  }
  if (websocket::is_upgrade(request)) {
    upgrade();
  } else if (!gateway_.settings().staticRoot.empty()) {
    serveFile();
  } else {
    answer(http::status::upgrade_required,
           "not a WebSocket request: this port carries WebSocket connections to an Ostavin server");
  }
}

void Connection::logRequest(std::string_view outcome) {
  std::string line = "#" + std::to_string(id_) + " " + from_;
  if (parser_ && parser_->is_header_done()) {
    const auto& request = parser_->get();
    line += " " + printable(request.method_string()) + " " + printable(request.target());
  }
  line += ": ";
  line += outcome;
  gateway_.log().write(line);
}

void Connection::answer(http::status status, std::string text, bool keepAlive, std::string_view location,
                        bool logged) {
  if (logged)
    logRequest(std::to_string(static_cast<unsigned>(status)) + " " + text);
  textAnswer_ = {};
  if (!location.empty())
    textAnswer_.set(http::field::location, location);
  textAnswer_.result(status);
  textAnswer_.version(11);
  textAnswer_.set(http::field::server, serverName);
  textAnswer_.set(http::field::content_type, "text/plain; charset=utf-8");
  if (status == http::status::upgrade_required) {
    textAnswer_.set(http::field::upgrade, "websocket");
    textAnswer_.set(http::field::sec_websocket_version, "13");
  }
  if (status == http::status::method_not_allowed)
    textAnswer_.set(http::field::allow, "GET, HEAD");
  textAnswer_.body() = std::move(text) + "\n";
  textAnswer_.keep_alive(keepAlive);
  textAnswer_.prepare_payload();
  if (answersHead())
    textAnswer_.body().clear();  // the length stays: what GET would have got
  phase_ = Phase::Answering;
  phaseStarted_ = answerProgress_ = gateway_.now();
  sendingFile_ = false;
  keepAlive_ = keepAlive;
  http::async_write(clientSocket(), textAnswer_,
                    [self = shared_from_this()](error_code error, std::size_t) { self->onAnswered(error); });
}

bool Connection::answersHead() const {
  return parser_ && parser_->is_header_done() && parser_->get().method() == http::verb::head;
}

void Connection::serveFile() {
  // Files are not logged: a page load is several requests, and the log is for sessions and for
  // what went wrong.
  const auto& request = parser_->get();
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    answer(http::status::method_not_allowed, "only GET and HEAD are served", false, {}, false);
    return;
  }
  const bool keepAlive = request.keep_alive();
  const FileChoice choice = findFile(gateway_.settings().staticRoot, request.target());
  if (choice.status == 301) {
    answer(http::status::moved_permanently, "see " + printable(choice.location), keepAlive, choice.location, false);
    return;
  }
  if (choice.status != 200) {
    answer(choice.status == 400 ? http::status::bad_request : http::status::not_found, "no such file", keepAlive, {},
           false);
    return;
  }
  error_code error;
  fileAnswer_ = {};
  fileAnswer_.body().open(choice.path.c_str(), beast::file_mode::scan, error);
  if (error) {
    answer(http::status::not_found, "no such file", keepAlive, {}, false);
    return;
  }
  fileAnswer_.result(http::status::ok);
  fileAnswer_.version(11);
  fileAnswer_.set(http::field::server, serverName);
  fileAnswer_.set(http::field::content_type, choice.type);
  // The demo is edited while it runs: never serve a stale copy.
  fileAnswer_.set(http::field::cache_control, "no-cache");
  fileAnswer_.set("X-Content-Type-Options", "nosniff");
  fileAnswer_.keep_alive(keepAlive);
  fileAnswer_.prepare_payload();
  phase_ = Phase::Answering;
  phaseStarted_ = answerProgress_ = gateway_.now();
  keepAlive_ = keepAlive;
  sendingFile_ = true;
  fileWriter_.emplace(fileAnswer_);
  if (request.method() == http::verb::head) {
    fileWriter_->split(true);  // the header alone, with the file's length
    http::async_write_header(clientSocket(), *fileWriter_,
                             [self = shared_from_this()](error_code headError, std::size_t) {
                               self->onAnswered(headError);
                             });
    return;
  }
  writeFile();
}

// A piece at a time, so that the time-out counts from the last byte the browser took, not from
// the start: a large file reaches a slow reader whole, and a reader that takes nothing is dropped.
void Connection::writeFile() {
  http::async_write_some(clientSocket(), *fileWriter_, [self = shared_from_this()](error_code error, std::size_t) {
    if (self->phase_ != Phase::Answering)
      return;
    self->answerProgress_ = self->gateway_.now();
    if (error || self->fileWriter_->is_done()) {
      self->onAnswered(error);
    } else {
      self->writeFile();
    }
  });
}

void Connection::onAnswered(error_code error) {
  if (phase_ != Phase::Answering)
    return;
  if (sendingFile_) {
    fileWriter_.reset();
    fileAnswer_ = {};  // closes the file
  }
  if (!error && keepAlive_) {
    readRequest();
    return;
  }
  error_code ignored;
  clientSocket().shutdown(tcp::socket::shutdown_send, ignored);
  closeClientNow();
}

void Connection::upgrade() {
  const auto& request = parser_->get();
  const std::string_view origin = request[http::field::origin];
  if (!originAllowed(gateway_.settings().origins, origin, request[http::field::host])) {
    answer(http::status::forbidden, "origin " + printable(origin) + " is not allowed");
    return;
  }
  const std::size_t ringBytes = gateway_.settings().bufferBytes;
  toServer_ = std::make_unique<ByteRing>(ringBytes);
  toClient_ = std::make_unique<ByteRing>(ringBytes);
  ws_.read_message_max(largestClientMessage);
  ws_.auto_fragment(false);  // one frame per write: the bytes of one read from the server
  ws_.binary(true);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(http::field::server, serverName); }));
  // Called only inside reads, which hold the connection alive.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close)
      return;
    const Milliseconds now = gateway_.now();
    if (kind == websocket::frame_type::pong)
      lastHeard_ = now;
    // Past the budget the next reads wait for the sweep to find it refilled: a flood is slowed
    // down to a few reads a second, at no cost to the other sessions, rather than closed (the page
    // would only open another session, which costs more than its pings).
    if (!controlFrames_.take(now))
      ws_.next_layer().hold();
  });
  phase_ = Phase::Upgrading;
  phaseStarted_ = gateway_.now();
  ws_.async_accept(request, [self = shared_from_this()](error_code error) { self->onUpgraded(error); });
}

void Connection::onUpgraded(error_code error) {
  if (phase_ != Phase::Upgrading)
    return;
  if (error) {
    // The library has answered the browser (400 or 426) when the request could be answered.
    logRequest("WebSocket handshake refused (" + error.message() + ")");
    closeClientNow();
    return;
  }
  opened_ = true;
  openedAt_ = gateway_.now();
  phase_ = Phase::Connecting;
  phaseStarted_ = openedAt_;
  // The line goes out after the state it reports: a reader of the log (a test) may act on it at once.
  const std::string_view origin = parser_->get()[http::field::origin];
  gateway_.log().write("#" + std::to_string(id_) + " opened from " + from_ +
                       (origin.empty() ? std::string(", no origin") : ", origin " + printable(origin)));
  parser_.reset();
  server_.async_connect(gateway_.serverEndpoint(), [self = shared_from_this()](error_code connectError) {
    self->onServerConnected(connectError);
  });
}

void Connection::onServerConnected(error_code error) {
  if (phase_ != Phase::Connecting)
    return;  // timed out or stopped meanwhile
  if (error) {
    end(Why::ServerUnreachable, error.message());
    return;
  }
  error_code ignored;
  server_.set_option(tcp::no_delay(true), ignored);
  phase_ = Phase::Open;
  readClient();
  readServer();
}

// --- Browser to server ---

void Connection::readClient() {
  if (phase_ != Phase::Open || readingClient_ || toServer_->full())
    return;
  readingClient_ = true;
  lastHeard_ = gateway_.now();  // silence counts only while the gateway listens
  const auto room = toServer_->room();
  ws_.async_read_some(
      asio::buffer(room.data(), room.size()),
      [self = shared_from_this()](error_code error, std::size_t count) { self->onClientRead(error, count); });
}

void Connection::onClientRead(error_code error, std::size_t count) {
  readingClient_ = false;
  if (error) {
    if (why_ || isAbort(error))
      return;
    if (error == websocket::error::closed) {
      clientCode_ = ws_.reason().code;
      closeSent_ = true;  // the library answered the close frame
      const auto& reason = ws_.reason().reason;
      end(Why::ClientClosed, reason.empty() ? "" : "\"" + printable({reason.data(), reason.size()}) + "\"");
    } else if (error == websocket::error::message_too_big) {
      closeSent_ = true;  // the library failed the connection with 1009
      end(Why::TooBig);
    } else if (error.category() == make_error_code(websocket::error::closed).category()) {
      closeSent_ = true;  // the library failed the connection with 1002
      end(Why::ProtocolError, error.message());
    } else {
      end(Why::ClientGone, error.message());
    }
    return;
  }
  if (why_)
    return;  // closing: nothing more goes to the server
  if (ws_.got_text()) {
    end(Why::TextFrame);
    return;
  }
  lastHeard_ = gateway_.now();
  toServer_->commit(count);
  bytesToServer_ += count;
  writeServer();
  readClient();
}

void Connection::writeServer() {
  if (writingServer_ || toServer_->empty() || !server_.is_open())
    return;
  writingServer_ = true;
  asio::async_write(server_, buffersOf(*toServer_), [self = shared_from_this()](error_code error, std::size_t count) {
    self->onServerWritten(error, count);
  });
}

void Connection::onServerWritten(error_code error, std::size_t count) {
  writingServer_ = false;
  if (error) {
    if (!isAbort(error))
      end(Why::ServerFailed, error.message());
    return;
  }
  toServer_->consume(count);
  writeServer();
  readClient();
  settle();
}

// --- Server to browser ---

void Connection::readServer() {
  if (phase_ != Phase::Open || readingServer_ || toClient_->full())
    return;
  readingServer_ = true;
  const auto room = toClient_->room();
  server_.async_read_some(
      asio::buffer(room.data(), room.size()),
      [self = shared_from_this()](error_code error, std::size_t count) { self->onServerRead(error, count); });
}

void Connection::onServerRead(error_code error, std::size_t count) {
  readingServer_ = false;
  if (error) {
    if (why_ || isAbort(error))
      return;
    if (error == asio::error::eof) {
      end(Why::ServerClosed);
    } else {
      end(Why::ServerFailed, error.message());
    }
    return;
  }
  if (why_)
    return;
  toClient_->commit(count);
  bytesToClient_ += count;
  writeClient();
  readServer();
}

void Connection::writeClient() {
  if (writingClient_ || toClient_->empty() || closeSent_)
    return;
  writingClient_ = true;
  clientWriteStarted_ = gateway_.now();
  ws_.async_write(buffersOf(*toClient_), [self = shared_from_this()](error_code error, std::size_t count) {
    self->onClientWritten(error, count);
  });
}

void Connection::onClientWritten(error_code error, std::size_t count) {
  writingClient_ = false;
  if (error) {
    if (!why_ && !isAbort(error))
      end(Why::ClientGone, error.message());
    return;
  }
  toClient_->consume(count);
  writeClient();
  readServer();
  settle();
}

void Connection::ping() {
  pinging_ = true;
  lastPing_ = gateway_.now();
  ws_.async_ping({}, [self = shared_from_this()](error_code) { self->pinging_ = false; });
}

// --- Time ---

void Connection::sweep(Milliseconds now) {
  const GatewaySettings& settings = gateway_.settings();
  const Milliseconds inPhase = now - phaseStarted_;
  // Reads held back for pings past the budget go on once it has refilled; also while closing,
  // which reads the page's close frame at that pace too, not the flood behind it at full speed.
  if (ws_.next_layer().held() && controlFrames_.holds(now))
    ws_.next_layer().release();
  switch (phase_) {
  case Phase::Request:
    if (inPhase >= settings.requestTimeout) {
      if (parser_->got_some() || requestBuffer_.size() > 0)
        logRequest("no complete request within " + std::to_string(settings.requestTimeout.count() / 1000) + " s");
      phase_ = Phase::Closing;
      closeClientNow();
    }
    break;
  case Phase::Answering:
    // An answer the browser does not take: nothing taken for the time-out, as nginx's send_timeout.
    if (now - answerProgress_ >= settings.stallTimeout) {
      phase_ = Phase::Closing;
      closeClientNow();
    }
    break;
  case Phase::Upgrading:
    if (inPhase >= settings.stallTimeout) {
      phase_ = Phase::Closing;
      closeClientNow();
    }
    break;
  case Phase::Connecting:
    if (inPhase >= settings.connectTimeout)
      end(Why::ServerUnreachable, "no answer within " + std::to_string(settings.connectTimeout.count() / 1000) + " s");
    break;
  case Phase::Open:
    if (readingClient_ && !ws_.is_open() && !clientReadStopped_) {
      // The library answered a close frame or failed the connection (a protocol error) and now
      // waits for the browser to close its side, which it may never do. Its read ends at once with
      // the reason, and the server's connection is closed with it.
      stopReadingClient();
    } else if (writingClient_ && now - clientWriteStarted_ >= settings.stallTimeout) {
      end(Why::ClientStalled);
    } else if (readingClient_ && now - lastHeard_ >= settings.idleTimeout) {
      end(Why::ClientSilent);
    } else if (readingClient_ && !pinging_ && now - lastHeard_ >= settings.pingAfter &&
               now - lastPing_ >= settings.pingAfter) {
      ping();
    }
    break;
  case Phase::Closing:
    if (inPhase >= settings.closeTimeout) {
      closeClientNow();
      closeServerNow();
    }
    break;
  }
}

void Connection::makeRoom(bool sameAddress) {
  if (parser_->got_some() || requestBuffer_.size() > 0) {
    const RequestLimits& limits = gateway_.settings().requests;
    logRequest(sameAddress ? "closed to make room: " + std::to_string(limits.perAddress) +
                                 " requests under way from this address"
                           : "closed to make room: " + std::to_string(limits.total) + " requests under way");
  }
  phase_ = Phase::Closing;
  phaseStarted_ = gateway_.now();
  closeClientNow();
}

void Connection::stop() {
  if (phase_ == Phase::Connecting || phase_ == Phase::Open) {
    end(Why::Stopping);
  } else if (phase_ != Phase::Closing) {
    phase_ = Phase::Closing;
    closeClientNow();
  }
}

// --- Ending ---

bool Connection::endedByServer() const {
  return why_ == Why::ServerClosed || why_ == Why::ServerUnreachable || why_ == Why::ServerFailed;
}

void Connection::end(Why why, std::string detail) {
  if (why_)
    return;
  why_ = why;
  detail_ = std::move(detail);
  phase_ = Phase::Closing;
  phaseStarted_ = gateway_.now();
  // A page held back for its pings gets no closing handshake: the library would read the flood
  // behind its close frame at full speed.
  if (ws_.next_layer().held())
    closeClientNow();
  switch (why) {
  case Why::ServerClosed:
  case Why::ServerUnreachable:
  case Why::ServerFailed:
    closeServerNow();  // what the server sent before is still forwarded
    break;
  case Why::ClientGone:
    closeClientNow();  // what the browser sent before is still forwarded
    break;
  case Why::ClientStalled:
    // A browser that does not read cannot take a close frame either.
    closeClientNow();
    closeServerNow();
    break;
  case Why::Stopping:
    closeServerNow();
    sendClose();
    break;
  case Why::TextFrame:
  case Why::ClientSilent:
    sendClose();
    break;
  case Why::ClientClosed:
  case Why::TooBig:
  case Why::ProtocolError:
    break;  // the library has sent the close frame
  }
  settle();
}

// The browser's side is closed once the server's last bytes are out; the server's once the
// browser's last bytes are.
void Connection::settle() {
  if (!why_)
    return;
  if (endedByServer() && !writingClient_ && toClient_->empty())
    sendClose();
  if (!endedByServer() && !writingServer_ && toServer_->empty())
    closeServerNow();
}

void Connection::sendClose() {
  if (closeSent_)
    return;
  closeSent_ = true;
  const CloseCode close = closeCodeOf(*why_);
  std::string reason(close.text);
  if (!detail_.empty())
    reason += ": " + detail_;
  if (reason.size() > closeReasonLimit)
    reason.resize(closeReasonLimit);
  ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(close.code), reason),
                  [self = shared_from_this()](error_code) {
                    self->closeClientNow();  // the library has torn the connection down; this only makes sure
                  });
}

void Connection::closeClientNow() {
  closeSent_ = true;
  error_code ignored;
  ws_.next_layer().close(ignored);
}

// Reads from the browser end as if it had closed its side; writes to it go on.
void Connection::stopReadingClient() {
  clientReadStopped_ = true;
  error_code ignored;
  clientSocket().shutdown(tcp::socket::shutdown_receive, ignored);
}

void Connection::closeServerNow() {
  error_code ignored;
  if (server_.is_open()) {
    server_.shutdown(tcp::socket::shutdown_both, ignored);
    server_.close(ignored);
  }
}

}  // namespace ostavin::gateway
