#include <gtest/gtest.h>

#include <set>
#include <vector>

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

namespace ostavin::supervise {
namespace {

SdkRequest add(const std::string& room) { return SdkRequest{SdkCall::AddRoom, 0, room}; }
SdkRequest remove(const std::string& room) { return SdkRequest{SdkCall::RemoveRoom, 0, room}; }

// The list `rooms` against an SDK whose list the test holds: each call taken is answered as the
// SDK's gateway answers it (200, 409 already there, 404 not there, 400 full), or not at all.
struct ListSdk {
  std::set<std::string> values;
  std::size_t capacity = 32;
  bool answering = true;

  std::optional<SdkRequest> serve(SdkQueue& queue, Clock::time_point now) {
    std::optional<SdkRequest> request = queue.take(now);
    if (!request)
      return request;
    if (!answering) {
      queue.finished(*request, false, std::nullopt, now);
      return request;
    }
    int status = 200;
    if (request->call == SdkCall::AddRoom)
      status = values.contains(request->room) ? 409 : values.size() >= capacity ? 400 : 200;
    if (request->call == SdkCall::RemoveRoom)
      status = values.erase(request->room) ? 200 : 404;
    if (request->call == SdkCall::AddRoom && status == 200)
      values.insert(request->room);
    queue.finished(*request, status == 200, status, now);
    return request;
  }
  // Serves calls until the queue has none for now; the calls made.
  std::vector<SdkRequest> serveAll(SdkQueue& queue, Clock::time_point now) {
    std::vector<SdkRequest> made;
    for (int i = 0; i < 100; ++i) {
      std::optional<SdkRequest> request = serve(queue, now);
      if (!request)
        break;
      made.push_back(*request);
    }
    return made;
  }
};

TEST(SdkQueueRooms, OneCallForEachChangeRemovalsFirst) {
  SdkQueue queue;
  ListSdk sdk;
  queue.rooms({"a", "b"});
  EXPECT_EQ(sdk.serveAll(queue, start), (std::vector{add("a"), add("b")}));
  queue.rooms({"b", "c"});
  EXPECT_EQ(sdk.serveAll(queue, start), (std::vector{remove("a"), add("c")}));
  EXPECT_EQ(sdk.values, (std::set<std::string>{"b", "c"}));
  EXPECT_TRUE(queue.roomsInStep());
  queue.rooms({"b", "c"});
  EXPECT_EQ(queue.take(start), std::nullopt);
}

TEST(SdkQueueRooms, AfterTheSdkFailedOrWasAwayTheListIsPutRight) {
  SdkQueue queue;
  ListSdk sdk;
  queue.rooms({"a", "b"});
  sdk.serveAll(queue, start);
  // The SDK goes away: the first call fails, then nothing is tried for the retry delay.
  sdk.answering = false;
  queue.rooms({"b", "c"});
  EXPECT_EQ(sdk.serveAll(queue, start), std::vector{remove("a")});
  queue.rooms({"c", "d"});  // while away
  EXPECT_EQ(queue.take(start + milliseconds(999)), std::nullopt);
  EXPECT_EQ(queue.due(start), start + SdkQueue::retryDelay);
  // Back: what is unknown is made sure of, "already there" and "not there" count as done.
  sdk.answering = true;
  sdk.values.insert("d");  // a call whose answer was lost had added it
  sdk.serveAll(queue, start + SdkQueue::retryDelay);
  EXPECT_EQ(sdk.values, (std::set<std::string>{"c", "d"}));
  EXPECT_TRUE(queue.roomsInStep());
}

TEST(SdkQueueRooms, AnAdditionWhoseAnswerWasLostIsTakenBackWhenTheRoomHasGone) {
  SdkQueue queue;
  ListSdk sdk;
  queue.rooms({"a"});
  const std::optional<SdkRequest> call = queue.take(start);
  sdk.values.insert("a");  // the SDK took it; its answer never came
  queue.finished(*call, false, std::nullopt, start);
  queue.rooms({});
  EXPECT_EQ(sdk.serveAll(queue, start + SdkQueue::retryDelay), std::vector{remove("a")});
  EXPECT_TRUE(sdk.values.empty());
  EXPECT_TRUE(queue.roomsInStep());
}

TEST(SdkQueueRooms, AFullListHoldsAdditionsBackWithoutHoldingUpTheOtherCalls) {
  SdkQueue queue;
  ListSdk sdk;
  sdk.capacity = 2;
  queue.rooms({"a", "b", "c"});
  EXPECT_EQ(sdk.serveAll(queue, start), (std::vector{add("a"), add("b"), add("c")}));
  // "c" waits; health pings still go at once.
  queue.health();
  EXPECT_EQ(sdk.serveAll(queue, start), std::vector{health});
  EXPECT_EQ(queue.due(start), start + SdkQueue::refusedRoomDelay);
  EXPECT_EQ(sdk.serveAll(queue, start + SdkQueue::refusedRoomDelay), std::vector{add("c")});
  // A room that goes makes room for the one waiting, at once.
  queue.rooms({"b", "c"});
  EXPECT_EQ(sdk.serveAll(queue, start + SdkQueue::refusedRoomDelay), (std::vector{remove("a"), add("c")}));
  EXPECT_EQ(sdk.values, (std::set<std::string>{"b", "c"}));
}

TEST(SdkQueueRooms, TheCallsAsTheGatewayTakesThem) {
  EXPECT_EQ(add("m-4411").path(), "/v1beta1/lists/rooms:addValue");
  EXPECT_EQ(remove("m-4411").path(), "/v1beta1/lists/rooms:removeValue");
  EXPECT_EQ(add("m").method(), "POST");
  EXPECT_EQ(add("r\\x1b \"q\" \xc3\xa9").body(), "{\"value\":\"r\\\\x1b \\\"q\\\" \xc3\xa9\"}");
}

TEST(SdkQueueRooms, NothingAfterTheShutdown) {
  SdkQueue queue;
  queue.rooms({"a"});
  queue.shutdown(start);
  EXPECT_EQ(queue.take(start), shutdown);
}

}  // namespace
}  // namespace ostavin::supervise

namespace ostavin::supervise {
namespace {

// A GameServer without the list (a fleet that declares none): additions are answered 404, and are
// offered again now and then without holding up the other calls.
TEST(SdkQueueRooms, AGameServerWithoutTheListHoldsNothingElseUp) {
  SdkQueue queue;
  queue.rooms({"a"});
  const std::optional<SdkRequest> call = queue.take(start);
  ASSERT_EQ(call, add("a"));
  queue.finished(*call, false, 404, start);
  queue.health();
  queue.count(2);
  EXPECT_EQ(answered(queue, start), count(2));
  EXPECT_EQ(answered(queue, start), health);
  EXPECT_EQ(queue.take(start), std::nullopt);
  EXPECT_EQ(queue.take(start + SdkQueue::refusedRoomDelay), add("a"));
}

}  // namespace
}  // namespace ostavin::supervise
