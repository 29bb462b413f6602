#include <gtest/gtest.h>

#include "SdkQueue.h"

namespace ostavin::supervise {
namespace {

using std::chrono::milliseconds;

const Clock::time_point start{};
const SdkRequest ready{SdkCall::Ready};
const SdkRequest health{SdkCall::Health};
const SdkRequest shutdown{SdkCall::Shutdown};
SdkRequest count(std::uint64_t peers) { return SdkRequest{SdkCall::Count, peers}; }

// Takes the next call and has the SDK answer it at once, as the loop would with a fast SDK.
std::optional<SdkRequest> answered(SdkQueue& queue, Clock::time_point now, bool succeeded = true) {
  std::optional<SdkRequest> request = queue.take(now);
  if (request)
    queue.finished(*request, succeeded, now);
  return request;
}

TEST(SdkQueue, ReadyFirstThenTheCountThenHealth) {
  SdkQueue queue;
  EXPECT_EQ(queue.take(start), std::nullopt);
  queue.health();
  queue.count(0);
  queue.ready();
  EXPECT_EQ(answered(queue, start), ready);
  EXPECT_EQ(answered(queue, start), count(0));
  EXPECT_EQ(answered(queue, start), health);
  EXPECT_EQ(queue.take(start), std::nullopt);
  queue.ready();  // a second READY=1 tells the SDK nothing new
  EXPECT_EQ(queue.take(start), std::nullopt);
}

TEST(SdkQueue, TheCountIsSentWhenItDiffersFromWhatTheSdkTook) {
  SdkQueue queue;
  queue.count(3);
  EXPECT_EQ(answered(queue, start), count(3));
  queue.count(3);  // every status line repeats it
  EXPECT_EQ(queue.take(start), std::nullopt);
  queue.count(5);
  queue.count(4);  // only the latest matters
  EXPECT_EQ(answered(queue, start), count(4));
  queue.count(7);
  queue.count(4);  // back to what the SDK has
  EXPECT_EQ(queue.take(start), std::nullopt);
}

TEST(SdkQueue, PingsWaitingFoldIntoOneAndOneHeardOnTheWayMakesAnother) {
  SdkQueue queue;
  queue.health();
  queue.health();
  const std::optional<SdkRequest> first = queue.take(start);
  EXPECT_EQ(first, health);
  EXPECT_EQ(queue.take(start), std::nullopt);
  queue.health();  // while the first is on its way
  queue.finished(*first, true, start);
  EXPECT_EQ(answered(queue, start), health);
  EXPECT_EQ(queue.take(start), std::nullopt);
}

TEST(SdkQueue, AfterAFailureNothingIsSentForTheRetryDelay) {
  SdkQueue queue;
  queue.ready();
  queue.health();
  EXPECT_EQ(answered(queue, start, false), ready);  // the sidecar is not up yet
  EXPECT_EQ(queue.due(start), start + SdkQueue::retryDelay);
  EXPECT_EQ(queue.take(start + SdkQueue::retryDelay - milliseconds(1)), std::nullopt);
  queue.count(2);
  const Clock::time_point later = start + SdkQueue::retryDelay;
  EXPECT_EQ(answered(queue, later), ready);  // still first
  EXPECT_EQ(queue.due(later), std::nullopt);
  EXPECT_EQ(answered(queue, later, false), count(2));
  const Clock::time_point again = later + SdkQueue::retryDelay;
  EXPECT_EQ(answered(queue, again), count(2));  // a failed count is sent again
  EXPECT_EQ(answered(queue, again, false), health);
  EXPECT_EQ(queue.take(again + SdkQueue::retryDelay), std::nullopt);  // a failed ping is not: the next comes
}

TEST(SdkQueue, OnceTheServerEndedOnlyShutdownUntilTakenOrThePatienceRunsOut) {
  for (const bool sdkAnswers : {true, false}) {
    SdkQueue queue;
    queue.ready();
    queue.count(3);
    queue.health();
    queue.shutdown(start);
    EXPECT_FALSE(queue.settled(start));
    EXPECT_EQ(queue.due(start), start + SdkQueue::shutdownPatience);
    Clock::time_point now = start;
    EXPECT_EQ(answered(queue, now, sdkAnswers), shutdown);
    if (sdkAnswers) {
      EXPECT_TRUE(queue.settled(now));
      EXPECT_EQ(queue.take(now), std::nullopt);
      continue;
    }
    // Tried again each retry delay, and given up at the end of the patience.
    int tries = 1;
    for (now += SdkQueue::retryDelay; now < start + SdkQueue::shutdownPatience; now += SdkQueue::retryDelay) {
      EXPECT_FALSE(queue.settled(now));
      EXPECT_EQ(answered(queue, now, false), shutdown);
      ++tries;
    }
    EXPECT_EQ(tries, SdkQueue::shutdownPatience / SdkQueue::retryDelay);
    EXPECT_TRUE(queue.settled(start + SdkQueue::shutdownPatience));
    EXPECT_EQ(queue.take(start + SdkQueue::shutdownPatience), std::nullopt);
  }
}

TEST(SdkQueue, TheCallsAsTheGatewayReadsThem) {
  const struct {
    SdkRequest request;
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {ready, "POST", "/ready", "{}"},
      {health, "POST", "/health", "{}"},
      {shutdown, "POST", "/shutdown", "{}"},
      {count(128), "PATCH", "/v1beta1/counters/players", "{\"count\":\"128\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.request.method(), c.method);
    EXPECT_EQ(c.request.path(), c.path);
    EXPECT_EQ(c.request.body(), c.body);
  }
}

}  // namespace
}  // namespace ostavin::supervise
