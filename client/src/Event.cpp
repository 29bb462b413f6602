#include "ostavin/Event.h"

namespace ostavin::client {

const char* toString(DisconnectReason reason) {
  switch (reason) {
    case DisconnectReason::ConnectFailed: return "connection failed";
    case DisconnectReason::Refused: return "refused by the server";
    case DisconnectReason::ClosedByServer: return "closed by the server";
    case DisconnectReason::Finished: return "finished";
    case DisconnectReason::ProtocolError: return "protocol error";
    case DisconnectReason::SocketError: return "socket error";
  }
  return "unknown";
}

}  // namespace ostavin::client
