/*
 * Gives fixed English descriptions for client-side disconnect reasons and server-sent close
 * reasons, for use in logs or on screen.
 */
#include "ostavin/Event.h"

namespace ostavin::client {

const char* toString(DisconnectReason reason) {
  switch (reason) {
  case DisconnectReason::ConnectionRefused:
    return "connection refused";
  case DisconnectReason::ConnectFailed:
    return "connection failed";
  case DisconnectReason::ConnectTimedOut:
    return "connection timed out";
  case DisconnectReason::HandshakeTimedOut:
    return "handshake timed out";
  case DisconnectReason::Refused:
    return "refused by the server";
  case DisconnectReason::ServerSilent:
    return "server silent";
  case DisconnectReason::ClosedByServer:
    return "closed by the server";
  case DisconnectReason::ProtocolError:
    return "protocol error";
  case DisconnectReason::SocketError:
    return "socket error";
  case DisconnectReason::Disconnected:
    return "disconnected by the client";
  case DisconnectReason::Finished:
    return "finished";
  }
  // Values outside the enumeration fall through the switch to this fallback; every return is a
  // string literal with static lifetime, so callers never free it.
  return "unknown";
}

const char* toString(ServerReason reason) {
  switch (reason) {
  case ServerReason::None:
    return "none";
  case ServerReason::TimedOut:
    return "timed out";
  case ServerReason::ServerFull:
    return "server full";
  case ServerReason::SlowReceiver:
    return "slow receiver";
  case ServerReason::MessageTooLarge:
    return "message too large";
  case ServerReason::ProtocolError:
    return "protocol error";
  case ServerReason::TakenOver:
    return "taken over";
  case ServerReason::ShuttingDown:
    return "shutting down";
  case ServerReason::NoSuchSession:
    return "no such session";
  case ServerReason::Goodbye:
    return "goodbye";
  }
  // This fallback matters for ServerReason, because decodeClosing casts a raw wire byte into it
  // and that byte may match no enumerator.
  return "unknown";
}

}  // namespace ostavin::client
