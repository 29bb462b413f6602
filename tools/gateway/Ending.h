#pragma once
// Why a WebSocket ended, and the close code and text the browser gets for it. The same text goes
// into the gateway's log line, so an operator and a player read the same reason.

#include <cstdint>
#include <string_view>

namespace ostavin::gateway {

enum class Why : std::uint8_t {
  ServerClosed,       // the server closed its connection (time-out, "Server is full", bad input...)
  ServerUnreachable,  // the connection to the server could not be opened
  ServerFailed,       // the connection to the server broke (reset, error)
  ClientClosed,       // the browser sent a close frame: its own code and reason are kept
  ClientGone,         // the browser's connection ended without a close frame
  TextFrame,          // the protocol is bytes: a text frame is refused
  TooBig,             // a message larger than the largest the server accepts
  ProtocolError,      // frames no WebSocket client sends (unmasked, bad opcode...)
  ClientSilent,       // no frame and no pong for the idle time-out
  ClientStalled,      // the browser stopped reading: a frame was not taken within the time-out
  Stopping,           // the gateway is shutting down
};

struct CloseCode {
  std::uint16_t code;  // RFC 6455 section 7.4; what the browser's CloseEvent.code shows
  std::string_view text;
};

// One row per reason. ClientClosed and ClientGone are not sent (the browser closed first); their
// codes are what the log shows: the browser's own, or 1006, "closed without a close frame".
constexpr CloseCode closeCodeOf(Why why) {
  switch (why) {
  case Why::ServerClosed:
    return {1000, "server closed the connection"};
  case Why::ServerUnreachable:
    return {1013, "server unreachable"};  // try again later
  case Why::ServerFailed:
    return {1011, "server connection failed"};
  case Why::ClientClosed:
    return {1000, "closed by the client"};
  case Why::ClientGone:
    return {1006, "client connection lost"};
  case Why::TextFrame:
    return {1003, "text frames are not carried: send binary frames"};
  case Why::TooBig:
    return {1009, "message larger than 65536 bytes"};
  case Why::ProtocolError:
    return {1002, "WebSocket protocol error"};
  case Why::ClientSilent:
    return {1008, "client silent: no frame and no pong for 15 s"};
  case Why::ClientStalled:
    return {1008, "client stopped reading"};
  case Why::Stopping:
    return {1001, "gateway shutting down"};
  }
  return {1011, "unknown"};
}

}  // namespace ostavin::gateway
