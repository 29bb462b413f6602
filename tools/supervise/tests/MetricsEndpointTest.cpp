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

TEST(MetricsEndpoint, ASilentConnectionIsClosedAtItsTimeLimit) {
  Endpoint endpoint;
  const int silent = test::connectTo(endpoint.port);
  endpoint.turn(200);  // accepted
  ASSERT_EQ(endpoint.metrics.due(), endpoint.now + MetricsEndpoint::timeLimit);
  endpoint.now += MetricsEndpoint::timeLimit - milliseconds(1);
  endpoint.turn();
  pollfd closed{silent, POLLIN, 0};
  EXPECT_EQ(::poll(&closed, 1, 50), 0) << "closed early";
  endpoint.now += milliseconds(1);
  endpoint.turn();
  EXPECT_EQ(::poll(&closed, 1, 1000), 1);
  EXPECT_EQ(test::receiveText(silent), "");  // the end, without an answer
  EXPECT_EQ(endpoint.metrics.due(), std::nullopt);
  ::close(silent);
}

TEST(MetricsEndpoint, PastItsConnectionsANewOneIsClosedAndTheOthersServed) {
  Endpoint endpoint;
  std::vector<int> held;
  for (std::size_t i = 0; i < MetricsEndpoint::maxConnections; ++i)
    held.push_back(test::connectTo(endpoint.port));
  for (int turns = 0; turns < 5; ++turns)
    endpoint.turn(50);
  const int extra = test::connectTo(endpoint.port);
  endpoint.turn(200);
  EXPECT_EQ(test::receiveText(extra), "");  // closed at once
  ::close(extra);
  test::sendText(held.front(), "GET /metrics HTTP/1.1\r\n\r\n");
  endpoint.turn(200);
  EXPECT_EQ(test::receiveText(held.front()),
            answer("HTTP/1.1 200 OK", "text/plain; version=0.0.4; charset=utf-8", "ostavin_uptime_seconds 0\n"));
  for (int socket : held)
    ::close(socket);
}

}  // namespace
}  // namespace ostavin::supervise
