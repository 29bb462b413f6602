#pragma once
// Every setting of the gateway, with its default and the reason for it. The command line sets
// the addresses, the origins, the folder and the connection limit; the rest are fixed here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <ostavin/Wire.h>

#include "Admission.h"

namespace ostavin::gateway {

using Milliseconds = std::chrono::milliseconds;

struct Address {
  std::string host;
  std::uint16_t port = 0;
};

// Browsers reach the gateway here; the server keeps its own port.
inline constexpr std::uint16_t defaultPort = 6180;

// The largest WebSocket message taken from a browser: the largest message the server accepts,
// header included. The JavaScript client sends each protocol message as one WebSocket message,
// so nothing larger can be meant for the server.
inline constexpr std::size_t largestClientMessage = wire::largestFramedToServer;

struct GatewaySettings {
  Address listen{"127.0.0.1", defaultPort};
  Address server{"127.0.0.1", wire::port};
  // Origins whose pages may open a WebSocket ("https://game.example"), "*" for any. Empty: only
  // pages the gateway serves itself (an Origin that names the Host the request went to).
  std::vector<std::string> origins;
  std::string staticRoot;  // served over plain HTTP on the same port; empty: no files
  // The names browsers use to reach the gateway (--host), beside those always accepted: IP
  // addresses, "localhost" and the --listen host. A page of another site whose name resolves to
  // the gateway (DNS rebinding) sends its own name as Host, and is refused.
  std::vector<std::string> hosts;

  // Open connections, WebSockets and plain HTTP together: twice the server's 128 peers, so that a
  // 129th player hears the server's own "Server is full" and page loads still get through.
  std::size_t maxConnections = 256;
  // Connections still sending their request, from one address and in all (Admission.h).
  RequestLimits requests;
  // Bytes that may wait in each direction of one WebSocket. Past it the gateway stops reading
  // the side that sends until the other side has taken some: back-pressure, not loss. 64 KiB
  // holds a whole relayed message of the largest size, and 256 WebSockets need 32 MiB at most.
  std::size_t bufferBytes = std::size_t{64} << 10;

  // A request (a WebSocket upgrade or a file) must be complete this long after the connection
  // opened or the previous answer: the server gives its handshake the same time.
  Milliseconds requestTimeout{5000};
  // Opening the connection to the server; a server that drops SYNs would otherwise hold the
  // WebSocket open for ever.
  Milliseconds connectTimeout{5000};
  // A browser that has sent nothing for this long is pinged. Browsers answer pings by themselves;
  // the protocol's own keep-alives (every 2 s) keep a live client from ever needing one.
  Milliseconds pingAfter{5000};
  // No frame and no pong for this long: the path to the browser is dead, close. Three pings'
  // worth, so that one lost on a congested path does not end the session.
  Milliseconds idleTimeout{15000};
  // A frame to the browser not taken whole in this long, or a file answer that took no byte in
  // this long: the browser stopped reading. The server drops a peer whose socket takes nothing for
  // 5 s; the gateway does the same. A file is timed between writes, not as a whole, so that a
  // large one reaches a slow reader whole.
  Milliseconds stallTimeout{5000};
  // The closing handshake and the last bytes to either side; then the sockets are closed hard.
  Milliseconds closeTimeout{5000};
  // Pings and pongs a page may send: a browser answers the gateway's pings (one per 5 s of its
  // silence at most) and sends none of its own; a client library that pings every second fits
  // too. Past it the page's next reads wait until the budget has refilled (PacedSocket.h): each
  // ping costs a pong, and a flood of them would take the loop from every other session.
  std::uint64_t controlFramesPerSecond = 4;
  std::uint64_t controlFrameBurst = 16;
  // How often the time-outs and pings are looked at. Finer than any of them by far.
  Milliseconds sweepInterval{250};
};

}  // namespace ostavin::gateway
