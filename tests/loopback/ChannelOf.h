#pragma once

#include <string>
#include <vector>

#include "Expect.h"
#include "TestClient.h"
#include "TestServer.h"

namespace ostavin::test {

// A server with `names.size()` named peers (IDs 0, 1, ...) that all joined `channel` (ID 0), in
// order, with every notification of the set-up consumed.
struct ChannelOf {
  TestServer server;
  std::vector<TestClient> members;

  explicit ChannelOf(std::vector<std::string> names, Settings settings = {}, std::string channel = "room",
                     std::optional<TestClock> clock = std::nullopt)
      : server(settings, clock) {
    for (const std::string& name : names)
      members.push_back(TestClient::named(server.port(), name));
    for (std::size_t joiner = 0; joiner < members.size(); ++joiner) {
      EXPECT_TRUE(members[joiner].request(joinRequest(channel)));
      for (std::size_t old = 0; old < joiner; ++old)
        EXPECT_TRUE(members[old].receiveSkippingHeartbeats()) << "MemberUpdate";
    }
    server.logsWithin(50);
  }

  TestClient& operator[](std::size_t id) { return members[id]; }
};

}  // namespace ostavin::test
