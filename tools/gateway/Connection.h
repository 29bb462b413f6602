#pragma once
// One connection from a browser. It starts as HTTP: a request for a file of the --static folder,
// or a WebSocket upgrade. A WebSocket gets a TCP connection to the server of its own, and from
// then on the bytes go both ways unchanged: binary frames from the browser to the server's
// socket, the server's bytes as binary frames to the browser. Each direction passes through a
// bounded ring; a full ring stops the reads of the side that fills it.
//
// The connection lives as long as one of its operations is under way (each holds a shared
// pointer to it); its destructor writes the "closed" line of a WebSocket.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Admission.h"
#include "ByteRing.h"
#include "Ending.h"
#include "GatewaySettings.h"
#include "PacedSocket.h"
#include "RateBudget.h"

namespace ostavin::gateway {

class Gateway;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

class Connection : public std::enable_shared_from_this<Connection> {
public:
  Connection(Gateway& gateway, tcp::socket socket, unsigned id, const AddressKey& address);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start();
  // Time-outs and pings, from the gateway's sweep.
  void sweep(Milliseconds now);
  // The gateway is shutting down.
  void stop();

  // Still waiting for a request to be complete (the first one, or the next on a kept connection).
  bool waitsForRequest() const { return phase_ == Phase::Request; }
  const AddressKey& addressKey() const { return address_; }
  // Closed so that a new connection may wait for its request (Admission.h); `sameAddress` says
  // which limit it met.
  void makeRoom(bool sameAddress);

private:
  enum class Phase : std::uint8_t {
    Request,     // reading an HTTP request
    Answering,   // writing an HTTP answer
    Upgrading,   // writing the WebSocket handshake's answer
    Connecting,  // the WebSocket is open; the server's connection is being opened
    Open,        // bytes flow both ways
    Closing,     // the last bytes and the closing handshake
  };

  // HTTP.
  void readRequest();
  void onRequest(error_code error);
  void answer(http::status status, std::string text, bool keepAlive = false, std::string_view location = {},
              bool logged = true);
  void serveFile();
  void writeFile();
  void onAnswered(error_code error);
  bool answersHead() const;
  void logRequest(std::string_view outcome);
  void upgrade();
  void onUpgraded(error_code error);
  void onServerConnected(error_code error);

  // The two pumps: browser to server and server to browser.
  void readClient();
  void onClientRead(error_code error, std::size_t count);
  void writeServer();
  void onServerWritten(error_code error, std::size_t count);
  void readServer();
  void onServerRead(error_code error, std::size_t count);
  void writeClient();
  void onClientWritten(error_code error, std::size_t count);
  void ping();

  // Ending: the first reason wins; the side that ended gets its last bytes forwarded to the
  // other side, which is then closed.
  void end(Why why, std::string detail = {});
  bool endedByServer() const;
  void sendClose();
  void closeClientNow();
  void closeServerNow();
  void stopReadingClient();
  void settle();  // closes whichever side has nothing left to receive

  Gateway& gateway_;
  const unsigned id_;                  // in the log
  std::string from_;                   // the browser's address and port
  const AddressKey address_;           // the browser's address as the admission limits count it
  websocket::stream<PacedSocket> ws_;  // before the upgrade only its socket is used
  tcp::socket& clientSocket() { return ws_.next_layer().next_layer(); }
  tcp::socket server_;
  Phase phase_ = Phase::Request;
  Milliseconds phaseStarted_{0};

  // HTTP: one request at a time; files keep the connection for the next one.
  beast::flat_buffer requestBuffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  http::response<http::string_body> textAnswer_;
  http::response<http::file_body> fileAnswer_;
  std::optional<http::response_serializer<http::file_body>> fileWriter_;
  bool sendingFile_ = false;
  bool keepAlive_ = false;
  Milliseconds answerProgress_{0};  // when the answer last took bytes: a file is timed between writes

  // The WebSocket, once upgraded.
  std::unique_ptr<ByteRing> toServer_;  // browser to server
  std::unique_ptr<ByteRing> toClient_;  // server to browser
  bool readingClient_ = false;
  bool writingClient_ = false;
  bool readingServer_ = false;
  bool writingServer_ = false;
  bool pinging_ = false;
  bool closeSent_ = false;  // a close frame went out (ours or the library's), or the socket is closed
  bool opened_ = false;     // a WebSocket was opened: its end is logged
  bool clientReadStopped_ = false;
  RateBudget controlFrames_;   // pings and pongs the page may still send
  Milliseconds openedAt_{0};
  Milliseconds lastHeard_{0};  // the last frame or pong, or when reading resumed
  Milliseconds lastPing_{0};
  Milliseconds clientWriteStarted_{0};
  std::uint64_t bytesToServer_ = 0;
  std::uint64_t bytesToClient_ = 0;
  std::optional<Why> why_;        // set once, by the first thing that ended the WebSocket
  std::string detail_;            // behind the reason's text: the error, or the browser's close reason
  std::uint16_t clientCode_ = 0;  // the browser's close code, when it closed
};

}  // namespace ostavin::gateway
