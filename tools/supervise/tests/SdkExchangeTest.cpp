/*
 * Tests SdkExchange, which makes one HTTP call at a time to a local SDK gateway without blocking.
 * start opens the connection and sets a deadline. While busy() holds, watch() gives the pollfd to
 * wait on, and step() advances on the poll result and the time, returning an Outcome once the call
 * has succeeded or failed. The helpers drive it as the event loop would, against a loopback
 * listener playing the gateway.
 */
#include <gtest/gtest.h>

#include "Loopback.h"
#include "SdkExchange.h"

namespace ostavin::supervise {
namespace {

using test::LoopbackListener;

// Steps the exchange on its socket's readiness until it ends; at most two seconds of polling.
std::optional<SdkExchange::Outcome> runToEnd(SdkExchange& exchange, Clock::time_point now) {
  // 200 polls of 10 ms each cap the wait at about two seconds. `now` stays fixed, so only socket
  // events can end the exchange here, never its deadline.
  for (int waits = 0; waits < 200 && exchange.busy(); ++waits) {
    pollfd watch = exchange.watch();
    ::poll(&watch, 1, 10);
    if (std::optional<SdkExchange::Outcome> outcome = exchange.step(watch.revents, now))
      return outcome;
  }
  return std::nullopt;
}

// Steps the exchange until its request is out, as the loop would.
void sendRequest(SdkExchange& exchange, Clock::time_point now) {
  // Watching for POLLIN alone means the request is fully written and the exchange now waits for
  // the answer. No step before that point may yield an outcome.
  for (int waits = 0; waits < 200 && exchange.busy() && exchange.watch().events != POLLIN; ++waits) {
    pollfd watch = exchange.watch();
    ::poll(&watch, 1, 10);
    ASSERT_EQ(exchange.step(watch.revents, now), std::nullopt);
  }
}

// A stand-in gateway that answers one request with `answer` and closes; the request it read.
std::string answerOne(const LoopbackListener& gateway, const std::string& answer) {
  // Reads up to the blank line after the headers. If Content-Length shows the body is not all in
  // yet, it reads on until "}", which works only because the bodies sent here are JSON objects.
  const int connection = gateway.accept();
  std::string request = test::receiveText(connection, "\r\n\r\n");
  const std::size_t length = request.find("Content-Length: ");
  const std::size_t head = request.find("\r\n\r\n");
  if (length != std::string::npos && head != std::string::npos) {
    // 16 is the length of "Content-Length: ", so the substring starts at the number, for example
    // 13 for {"count":"3"}.
    const std::size_t body = std::stoul(request.substr(length + 16));
    if (request.size() < head + 4 + body)
      request += test::receiveText(connection, "}");
  }
  // Closing right after the answer matches the request's "Connection: close" and lets the exchange
  // see end-of-stream.
  test::sendText(connection, answer);
  ::close(connection);
  return request;
}

TEST(SdkExchange, SendsTheCallAndTakesA2xxAsDone) {
  const struct {
    const char* what;
    std::string answer;
    bool succeeded;
    const char* failure;
  } cases[] = {
      {"200 with a body", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}", true, ""},
      {"204 without", "HTTP/1.1 204 No Content\r\n\r\n", true, ""},
      {"an error of the gateway", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", false,
       "answered 500"},
      {"a counter the fleet does not have", "HTTP/1.1 404 Not Found\r\n\r\n", false, "answered 404"},
      {"not HTTP", "SSH-2.0-x\r\n", false, "an answer that is not HTTP"},
      {"closed without a word", "", false, "closed without an answer"},
      {"a status line cut short", "HTTP/1.1 20", false, "an answer cut short"},
  };
  LoopbackListener gateway;
  for (const auto& c : cases) {
    // A fresh exchange for each case, against the same listener.
    SdkExchange exchange(gateway.port);
    const Clock::time_point now = Clock::now();
    ASSERT_EQ(exchange.start(SdkRequest{SdkCall::Count, 3}, now), std::nullopt) << c.what;
    EXPECT_TRUE(exchange.busy());
    sendRequest(exchange, now);
    // A count of 3 becomes a PATCH with the 13-byte body {"count":"3"}, whatever the gateway
    // answers later.
    EXPECT_EQ(answerOne(gateway, c.answer),
              "PATCH /v1beta1/counters/players HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
              "Content-Length: 13\r\nConnection: close\r\n\r\n{\"count\":\"3\"}")
        << c.what;
    const std::optional<SdkExchange::Outcome> outcome = runToEnd(exchange, now);
    ASSERT_TRUE(outcome) << c.what;
    // Any 2xx status counts as success. Other statuses, non-HTTP text, an empty close or a
    // truncated status line each get their own failure text.
    EXPECT_EQ(outcome->succeeded, c.succeeded) << c.what;
    EXPECT_EQ(outcome->failure, c.failure) << c.what;
    EXPECT_FALSE(exchange.busy()) << c.what;
  }
}

TEST(SdkExchange, NothingListeningFailsAtOnce) {
  std::uint16_t closedPort = 0;
  {
    LoopbackListener gone;
    closedPort = gone.port;
  }
  SdkExchange exchange(closedPort);
  std::optional<SdkExchange::Outcome> outcome = exchange.start(SdkRequest{SdkCall::Ready}, Clock::now());
  if (!outcome)  // the refusal may also come through the socket
    outcome = runToEnd(exchange, Clock::now());
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->succeeded);
  EXPECT_EQ(outcome->failure, "Connection refused");
  EXPECT_FALSE(exchange.busy());
}

// The kernel completes the connection, but nothing ever reads it or answers, so only the deadline
// can end the call.
TEST(SdkExchange, AGatewayThatNeverAnswersFailsAtTheTimeLimit) {
  LoopbackListener gateway;  // accepts in the kernel, never reads nor answers
  SdkExchange exchange(gateway.port);
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(exchange.start(SdkRequest{SdkCall::Health}, start), std::nullopt);
  EXPECT_EQ(exchange.deadline(), start + SdkExchange::timeLimit);
  pollfd watch = exchange.watch();
  ::poll(&watch, 1, 100);
  // One millisecond before the deadline, the exchange is still waiting.
  EXPECT_EQ(exchange.step(watch.revents, start + SdkExchange::timeLimit - std::chrono::milliseconds(1)), std::nullopt);
  // At the deadline itself, a step with no socket events ends it as a failure, and busy() turns
  // false.
  const std::optional<SdkExchange::Outcome> outcome = exchange.step(0, start + SdkExchange::timeLimit);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->succeeded);
  EXPECT_EQ(outcome->failure, "no answer within 2 s");
  EXPECT_FALSE(exchange.busy());
}

}  // namespace
}  // namespace ostavin::supervise
