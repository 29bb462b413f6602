#pragma once

#include <string>
#include <vector>

#include "Expect.h"
#include "InProcessServer.h"

namespace ostavin::test {

// An in-process server with `names.size()` named peers (IDs 0, 1, ...) that all joined `channel`
// (ID 0), in order, with every notification and log line of the set-up consumed.
struct ChannelOf {
  InProcessServer server;
  std::vector<InProcessClient> members;

  explicit ChannelOf(std::vector<std::string> names, Settings settings = {}, std::string channel = "room")
      : server(settings) {
    for (const std::string& name : names)
      members.push_back(server.named(name));
    for (std::size_t joiner = 0; joiner < members.size(); ++joiner) {
      EXPECT_TRUE(members[joiner].request(joinRequest(channel)));
      for (std::size_t old = 0; old < joiner; ++old)
        EXPECT_TRUE(members[old].receiveSkippingHeartbeats()) << "MemberUpdate";
    }
    server.logLines();
  }

  InProcessClient& operator[](std::size_t id) { return members[id]; }
};

}  // namespace ostavin::test
