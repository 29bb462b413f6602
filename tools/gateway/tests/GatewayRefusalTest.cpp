// Input the gateway does not carry: each gets a clear answer (an HTTP status, or a close code with
// its reason) and a log line, and the gateway goes on serving the next browser.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>

#include "GatewayWorld.h"

namespace ostavin::gateway::test {
namespace {

using ostavin::test::repeat;

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string bodyOf(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

// The gateway still admits a browser: it is up and its server connection works.
void expectStillServing(const TestGateway& gateway) {
  WebSocketClient next = WebSocketClient::admitted(gateway.port());
  next.sendClose(1000, "");
  EXPECT_TRUE(next.receiveClose());
}

struct HttpCase {
  const char* name;
  std::string request;
  std::string status;
  std::string log;  // "{port}" for the browser's port
};

TEST(GatewayRefusal, RequestsThatAreNotWebSocketsGetAnHttpAnswer) {
  const std::string upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  const HttpCase cases[] = {
      {"a plain page request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 426 Upgrade Required",
       "#1 127.0.0.1:{port} GET /: 426 not a WebSocket request: this port carries WebSocket connections to an "
       "Ostavin server"},
      {"the server's own handshake, sent to the gateway's port by mistake",
       std::string("\x00\x00\x0B\x00revision 3", 14), "HTTP/1.1 400 Bad Request",
       "#1 127.0.0.1:{port}: 400 not an HTTP request (bad method)"},
      {"a page of another site",
       upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\nOrigin: http://evil.example\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "#1 127.0.0.1:{port} GET /: 403 origin http://evil.example is not allowed"},
      {"an upgrade without its key", upgrade + "Sec-WebSocket-Version: 13\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "#1 127.0.0.1:{port} GET /: WebSocket handshake refused (The WebSocket handshake Sec-WebSocket-Key field is "
       "missing)"},
      {"control bytes in the path are logged escaped", "GET /\x1b[31mred HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "#1 127.0.0.1:{port}: 400 not an HTTP request (bad target)"},
      {"a page of another site whose name was made to resolve to the gateway (DNS rebinding)",
       "GET / HTTP/1.1\r\nHost: evil.example:6180\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
       "Origin: http://evil.example:6180\r\n\r\n",
       "HTTP/1.1 421 Misdirected Request",
       "#1 127.0.0.1:{port} GET /: 421 host evil.example:6180 is not this gateway's (see --host)"},
  };
  for (const HttpCase& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayWorld world;
    WebSocketClient client(world.gateway.port());
    client.sendRaw(c.request);
    const std::string answer = client.readHttpAnswer();
    EXPECT_EQ(statusLine(answer), c.status);
    EXPECT_TRUE(answer.find("\r\nServer: ostavin-gateway\r\n") != std::string::npos ||
                c.status.ends_with("Bad Request"))
        << answer;
    EXPECT_TRUE(world.gateway.expectLog(c.log));
    EXPECT_TRUE(client.connectionEnds());
    expectStillServing(world.gateway);
  }
}

TEST(GatewayRefusal, PublicNameIsLetInWithHostFlag) {
  GatewaySettings settings;
  settings.hosts = {"game.example"};
  GatewayWorld world(settings);
  WebSocketClient page(world.gateway.port());
  page.sendRaw("GET / HTTP/1.1\r\nHost: game.example:6180\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
               "Origin: http://game.example:6180\r\n\r\n");
  EXPECT_EQ(statusLine(page.readHttpAnswer()), "HTTP/1.1 101 Switching Protocols");
  EXPECT_TRUE(world.gateway.expectLog("#1 opened from 127.0.0.1:{port}, origin http://game.example:6180"));
}

TEST(GatewayRefusal, AllowedOriginIsLetIn) {
  GatewaySettings settings;
  settings.origins = {"https://game.example"};
  GatewayWorld world(settings);
  WebSocketClient game(world.gateway.port());
  EXPECT_TRUE(game.upgrade("https://game.example"));
  EXPECT_TRUE(world.gateway.expectLog("#1 opened from 127.0.0.1:{port}, origin https://game.example"));
  WebSocketClient other(world.gateway.port());
  other.sendUpgrade("http://127.0.0.1");
  EXPECT_EQ(statusLine(other.readHttpAnswer()), "HTTP/1.1 403 Forbidden");
}

struct FrameCase {
  const char* name;
  std::uint8_t opcode;
  Bytes payload;
  bool masked;
  CloseFrame close;
};

TEST(GatewayRefusal, FramesThatAreNotCarriedCloseTheWebSocketWithAReason) {
  const FrameCase cases[] = {
      {"a text frame", opcode::text, text("hello"), true, {1003, "text frames are not carried: send binary frames"}},
      {"a message over the largest the server accepts",
       opcode::binary,
       repeat(0x20, 65537),
       true,
       {1009, ""}},  // the library closes at the frame's header, without a reason
      {"an unmasked frame", opcode::binary, bytes({0x90, 0x00}), false, {1002, ""}},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayWorld world;
    WebSocketClient browser = WebSocketClient::admitted(world.gateway.port());
    ASSERT_TRUE(world.gateway.expectLog("#1 opened from 127.0.0.1:{port}, no origin"));
    browser.sendFrame(c.opcode, c.payload, true, c.masked);
    const std::optional<CloseFrame> close = browser.receiveClose();
    ASSERT_TRUE(close);
    EXPECT_EQ(*close, c.close);
    const std::optional<std::string> line = world.gateway.nextLog();
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("#1 closed: ")) << *line;
    EXPECT_NE(line->find("(" + std::to_string(c.close.code) + ") after 0 s; 14 bytes to the server, 42 to the client"),
              std::string::npos)
        << *line;
    // The server's connection was closed with it.
    EXPECT_TRUE(world.server.skipLogsUntil("0 | Peer  disconnected"));
    expectStillServing(world.gateway);
  }
}

TEST(GatewayRefusal, ServerThatIsDownClosesTheWebSocketWithTryAgainLater) {
  // A port that nothing listens on: free when chosen, and the gateway is the only one to use it.
  TestGateway gateway(ostavin::test::freePort());
  for (int browserNumber = 1; browserNumber <= 2; ++browserNumber) {
    WebSocketClient browser = WebSocketClient::opened(gateway.port());
    browser.sendBinary(ostavin::test::handshakeBytes());
    EXPECT_EQ(browser.receiveClose(), (CloseFrame{1013, "server unreachable: Connection refused"}));
    const std::string number = "#" + std::to_string(browserNumber);
    EXPECT_TRUE(gateway.expectLog(number + " opened from 127.0.0.1:{port}, no origin"));
    EXPECT_TRUE(gateway.expectLog(number +
                                  " closed: server unreachable: Connection refused (1013) after 0 s; 0 bytes to the "
                                  "server, 0 to the client"));
  }
}

TEST(GatewayRefusal, ConnectionsPastTheLimitAreTurnedAwayWith503) {
  GatewaySettings settings;
  settings.maxConnections = 2;
  GatewayWorld world(settings);
  WebSocketClient first = WebSocketClient::admitted(world.gateway.port());
  auto second = std::make_unique<WebSocketClient>(world.gateway.port());
  second->sendRaw("GET / HTTP/1.1\r\n");  // a request under way holds its place
  ASSERT_TRUE(world.gateway.expectLog("#1 opened from 127.0.0.1:{port}, no origin"));

  WebSocketClient third(world.gateway.port());
  const std::string answer = third.readHttpAnswer();
  EXPECT_EQ(statusLine(answer), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(bodyOf(answer), "the gateway is full: too many connections\r\n");
  EXPECT_TRUE(world.gateway.expectLog("#3 127.0.0.1:{port}: 503 the gateway is full (2 connections)"));

  // Once one goes, the next is served.
  second.reset();
  std::string next;
  for (int attempt = 0; attempt < 20 && !next.starts_with("HTTP/1.1 426"); ++attempt) {
    WebSocketClient retry(world.gateway.port());
    retry.sendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    next = retry.readHttpAnswer();
  }
  EXPECT_TRUE(next.starts_with("HTTP/1.1 426 Upgrade Required")) << next;
}

TEST(GatewayFiles, StaticFolderIsServedOnTheSamePort) {
  char pattern[] = "/tmp/ostavin-www-XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  std::ofstream(root + "/index.html") << "<h1>dots</h1>";
  std::ofstream(root + "/.env") << "KEY=secret";
  ::mkdir((root + "/sub").c_str(), 0755);
  GatewaySettings settings;
  settings.staticRoot = root;
  GatewayWorld world(settings);

  WebSocketClient page(world.gateway.port());
  // Several requests on one connection: files keep it open.
  page.sendRaw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string first = page.readHttpAnswer();
  EXPECT_EQ(statusLine(first), "HTTP/1.1 200 OK");
  EXPECT_NE(first.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos) << first;
  EXPECT_EQ(bodyOf(first), "<h1>dots</h1>");
  // HEAD: GET's header, no body: the next answer follows the header at once.
  page.sendRaw("HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nHEAD /missing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string head = page.readHttpAnswer(2000, false);
  EXPECT_EQ(statusLine(head), "HTTP/1.1 200 OK");
  EXPECT_NE(head.find("\r\nContent-Length: 13\r\n"), std::string::npos) << head;
  const std::string missingHead = page.readHttpAnswer(2000, false);
  EXPECT_EQ(statusLine(missingHead), "HTTP/1.1 404 Not Found") << missingHead;
  EXPECT_NE(missingHead.find("\r\nContent-Length: 13\r\n"), std::string::npos) << missingHead;
  const struct {
    const char* request;
    const char* status;
    const char* field;  // a header line the answer must have
  } cases[] = {
      {"GET /.env", "HTTP/1.1 404 Not Found", ""},
      {"GET //sub", "HTTP/1.1 301 Moved Permanently", "\r\nLocation: /sub/\r\n"},  // not the host "sub"
      {"GET /../index.html", "HTTP/1.1 400 Bad Request", ""},
      {"POST /", "HTTP/1.1 405 Method Not Allowed", "\r\nAllow: GET, HEAD\r\n"},
  };
  for (const auto& c : cases) {
    page.sendRaw(std::string(c.request) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string answer = page.readHttpAnswer();
    EXPECT_EQ(statusLine(answer), c.status) << c.request;
    EXPECT_NE(answer.find(c.field), std::string::npos) << answer;
  }
  // Files are not logged: the log is for sessions and for what went wrong.
  EXPECT_TRUE(world.gateway.logsNothing());

  // WebSockets still upgrade on the same port.
  WebSocketClient browser = WebSocketClient::admitted(world.gateway.port());
  EXPECT_TRUE(world.gateway.expectLog("#2 opened from 127.0.0.1:{port}, no origin"));
  std::system(("rm -rf '" + root + "'").c_str());
}

}  // namespace
}  // namespace ostavin::gateway::test
