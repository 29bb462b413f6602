#include <gtest/gtest.h>

#include "Loopback.h"
#include "MetricsEndpoint.h"

namespace ostavin::supervise {
namespace {

using std::chrono::milliseconds;

// An endpoint on a free loopback port whose text says when it was asked.
struct Endpoint {
  MetricsEndpoint metrics;
  std::uint16_t port = 0;
  Clock::time_point now = Clock::now();

  Endpoint() {
    std::string error;
    EXPECT_TRUE(metrics.listen(*parseListenAddress("127.0.0.1:0"), error)) << error;
    port = static_cast<std::uint16_t>(std::stoi(metrics.name().substr(metrics.name().rfind(':') + 1)));
    metrics.text = [this](Clock::time_point asked) {
      return "ostavin_uptime_seconds " + std::to_string((asked - now).count()) + "\n";
    };
  }

  // One turn of the supervisor's loop: wait briefly for any of its sockets, then handle them.
  void turn(int waitMs = 20) {
    std::vector<pollfd> watches;
    metrics.watch(watches);
    ::poll(watches.data(), watches.size(), waitMs);
    metrics.handle(watches, now);
  }

  // Sends `request` on a new connection and runs the loop until the answer has come whole.
  std::string exchange(const std::string& request) {
    const int client = test::connectTo(port);
    test::sendText(client, request);
    std::string answer;
    for (int turns = 0; turns < 100; ++turns) {
      turn();
      pollfd ready{client, POLLIN, 0};
      if (::poll(&ready, 1, 0) == 1) {
        answer = test::receiveText(client);
        break;
      }
    }
    ::close(client);
    return answer;
  }
};

std::string answer(const char* statusLine, const char* type, const std::string& body) {
  return std::string(statusLine) + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(MetricsEndpoint, AnswersEachRequestAndClosesTheConnection) {
  const struct {
    const char* what;
    std::string request;
    std::string answer;
  } cases[] = {
      {"a scrape", "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: text/plain\r\n\r\n",
       answer("HTTP/1.1 200 OK", "text/plain; version=0.0.4; charset=utf-8", "ostavin_uptime_seconds 0\n")},
      {"a scrape with a query", "GET /metrics?x=1 HTTP/1.0\r\n\r\n",
       answer("HTTP/1.1 200 OK", "text/plain; version=0.0.4; charset=utf-8", "ostavin_uptime_seconds 0\n")},
      {"another path", "GET / HTTP/1.1\r\n\r\n",
       answer("HTTP/1.1 404 Not Found", "text/plain", "the metrics are at /metrics\n")},
      {"another method", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       answer("HTTP/1.1 405 Method Not Allowed", "text/plain", "GET only\n")},
      {"not HTTP", "hello\r\n\r\n", answer("HTTP/1.1 400 Bad Request", "text/plain", "not an HTTP/1 request\n")},
      {"a head that never ends", "GET /metrics HTTP/1.1\r\nX: " + std::string(MetricsEndpoint::maxRequestBytes, 'x'),
       answer("HTTP/1.1 431 Request Header Fields Too Large", "text/plain", "request head too large\n")},
  };
  Endpoint endpoint;
  for (const auto& c : cases)
    EXPECT_EQ(endpoint.exchange(c.request), c.answer) << c.what;
}

TEST(MetricsEndpoint, AHeadInPiecesIsAnsweredOnceWhole) {
  Endpoint endpoint;
  const int client = test::connectTo(endpoint.port);
  test::sendText(client, "GET /metrics HT");
  endpoint.turn(200);
  test::sendText(client, "TP/1.1\r\n");
  endpoint.turn(200);
  pollfd ready{client, POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 50), 0) << "answered before the blank line";
  endpoint.now += milliseconds(7);  // the text is made when the whole request is in
  test::sendText(client, "\r\n");
  for (int turns = 0; turns < 20 && ::poll(&ready, 1, 0) == 0; ++turns)
    endpoint.turn();
  EXPECT_EQ(test::receiveText(client),
            answer("HTTP/1.1 200 OK", "text/plain; version=0.0.4; charset=utf-8", "ostavin_uptime_seconds 0\n"));
  ::close(client);
}

const std::string scraped =
    answer("HTTP/1.1 200 OK", "text/plain; version=0.0.4; charset=utf-8", "ostavin_uptime_seconds 0\n");

// Closed without an answer: the end comes within a second.
bool closedSilently(int socket) {
  pollfd closed{socket, POLLIN, 0};
  return ::poll(&closed, 1, 1000) == 1 && test::receiveText(socket).empty();
}

TEST(MetricsEndpoint, AConnectionWhoseRequestDoesNotComeInTimeIsClosed) {
  const struct {
    const char* what;
    std::string sent;
  } cases[] = {
      {"silent", ""},
      {"a head that trickles", "GET /metrics HTTP/1.1\r\nX: "},
  };
  for (const auto& c : cases) {
    Endpoint endpoint;
    const int client = test::connectTo(endpoint.port);
    test::sendText(client, c.sent);
    endpoint.turn(200);  // accepted, and what was sent read
    ASSERT_EQ(endpoint.metrics.due(), endpoint.now + MetricsEndpoint::requestTimeLimit) << c.what;
    endpoint.now += MetricsEndpoint::requestTimeLimit - milliseconds(1);
    test::sendText(client, "Y");  // bytes that do not end the head earn no more time
    endpoint.turn();
    pollfd closed{client, POLLIN, 0};
    EXPECT_EQ(::poll(&closed, 1, 50), 0) << c.what << ": closed early";
    endpoint.now += milliseconds(1);
    endpoint.turn();
    EXPECT_TRUE(closedSilently(client)) << c.what;
    EXPECT_EQ(endpoint.metrics.due(), std::nullopt) << c.what;
    ::close(client);
  }
}

// Anyone who reaches the port can open connections and say nothing: each newcomer past the
// places takes the place of the one that waited longest, so a scrape is answered however many
// idle connections there are, and those that asked meanwhile are answered before they go.
TEST(MetricsEndpoint, IdleConnectionsCannotKeepAScrapeOut) {
  Endpoint endpoint;
  std::vector<int> idle;
  for (std::size_t i = 0; i < MetricsEndpoint::maxConnections; ++i)
    idle.push_back(test::connectTo(endpoint.port));
  for (int turns = 0; turns < 5; ++turns)
    endpoint.turn(50);
  test::sendText(idle[1], "GET /metrics HTTP/1.1\r\n\r\n");  // read only when its place is wanted
  std::vector<int> more;
  for (int i = 0; i < 64; ++i)
    more.push_back(test::connectTo(endpoint.port));
  for (int turns = 0; turns < 5; ++turns)
    endpoint.turn(50);
  EXPECT_TRUE(closedSilently(idle[0])) << "the oldest idle one gave its place";
  EXPECT_EQ(test::receiveText(idle[1]), scraped) << "asked before its place was taken";
  EXPECT_EQ(endpoint.exchange("GET /metrics HTTP/1.1\r\n\r\n"), scraped);
  for (int socket : idle)
    ::close(socket);
  for (int socket : more)
    ::close(socket);
}

}  // namespace
}  // namespace ostavin::supervise
