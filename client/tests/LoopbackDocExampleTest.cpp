// The example program of docs/protocol.md against a real server: it joins, says hello, leaves.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "TestServer.h"
#include "support/ClientGroup.h"

namespace ostavin::client {
namespace {

using Events = std::vector<std::string>;

TEST(DocExample, JoinsTheLobbySaysHelloAndFinishes) {
  ostavin::test::TestServer server;
  test::ClientGroup group;
  test::LoggedClient& bob = group.connect(server.port(), "bob");
  bob.client.joinChannel("lobby");
  // The three events from bob's own join are taken first, so the events expected next come only
  // from the example.
  ASSERT_EQ(group.next(bob, 3).size(), 3u);

  // The child runs only execl or _exit(127), so none of the test's objects or gtest's exit
  // handling runs twice; 127 marks an exec that failed.
  const pid_t example = ::fork();
  if (example == 0) {
    const std::string port = std::to_string(server.port());
    ::execl(OSTAVIN_DOC_EXAMPLE, OSTAVIN_DOC_EXAMPLE, port.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  EXPECT_EQ(group.next(bob, 3), (Events{"MemberUpdate channel=0 peer=1 master=0 name=\"alice\"",
                                        "ChannelMessage tcp low=0 tag=0 channel=0 sender=1 data=\"hello\"",
                                        "MemberLeft channel=0 peer=1"}));
  int status = -1;
  // Polls for at most 300 × 10 ms, or 3 s. If the example has not exited by then, status stays -1
  // and the exit check below fails.
  for (int i = 0; i < 300 && ::waitpid(example, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(example, SIGKILL);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace ostavin::client
