#pragma once
// A real server and a real gateway in front of it, both on test clocks, for the loopback suites.

#include <string>

#include "Protocol.h"
#include "TestClient.h"
#include "TestGateway.h"
#include "TestServer.h"
#include "WebSocketClient.h"

namespace ostavin::gateway::test {

using ostavin::test::bytes;
using ostavin::test::hex;
using ostavin::test::operator+;
using ostavin::test::Message;
using ostavin::test::TestClient;
using ostavin::test::TestClock;
using ostavin::test::TestServer;
using ostavin::test::text;
using ostavin::test::u16;

struct GatewayWorld {
  explicit GatewayWorld(GatewaySettings settings = {}) : gateway(server.port(), settings) {}

  TestServer server{{}, TestClock{}};  // no heartbeat unless a test moves its clock
  TestGateway gateway;
};

// The Connect answer of the server to peer `id`, as the WebSocket carries it.
inline Bytes connectAccepted(int id) {
  return ostavin::test::framed(0x00, bytes({0, 1}) + u16(id) + text("Ostavin server build 7 (Linux/ARMv6)"));
}

}  // namespace ostavin::gateway::test
