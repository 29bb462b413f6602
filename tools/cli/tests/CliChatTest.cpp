// Two ostavin-cli processes chatting through a real server, their input and output on pipes.

#include <gtest/gtest.h>

#include "CliProcess.h"
#include "TestServer.h"

namespace ostavin::cli {
namespace {

using test::CliProcess;

std::vector<std::string> cli(std::uint16_t port, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {OSTAVIN_CLI_PATH, "--port", std::to_string(port)});
  return arguments;
}

TEST(CliChat, ALineTypedInOneClientIsPrintedByTheOther) {
  ostavin::test::TestServer server;
  CliProcess alice(cli(server.port(), {"--name", "alice", "--channel", "lobby"}));
  ASSERT_TRUE(alice.waitForOutput("* created [lobby], you are its master")) << alice.output();

  // Piped input: the lines wait for the join, then go out before the client leaves.
  CliProcess bob(cli(server.port(), {"--name", "bob", "--channel", "lobby"}));
  bob.write("hello from bob\n/msg alice just for you\n/who\n");
  bob.closeInput();
  EXPECT_EQ(bob.waitForExit(), 0) << bob.output();
  EXPECT_NE(bob.output().find("* joined [lobby] with alice (master)"), std::string::npos) << bob.output();
  EXPECT_NE(bob.output().find("* [lobby]: alice (0, master)"), std::string::npos) << bob.output();

  EXPECT_TRUE(alice.waitForOutput("[lobby] * bob joined\n"
                                  "[lobby] bob: hello from bob\n"
                                  "[lobby] bob (to you): just for you\n"
                                  "[lobby] * bob left\n"))
      << alice.output();
  alice.write("/quit\n");
  EXPECT_EQ(alice.waitForExit(), 0) << alice.output();
}

TEST(CliChat, ControlBytesFromThePeersArePrintedAsEscapes) {
  ostavin::test::TestServer server;
  CliProcess watcher(cli(server.port(), {"--name", "watcher", "--channel", "lobby"}));
  ASSERT_TRUE(watcher.waitForOutput("you are its master")) << watcher.output();
  CliProcess mallory(cli(server.port(), {"--name", "\x1B[2Jmallory", "--channel", "lobby"}));
  mallory.write("\x1B]0;owned\x07 hi\n");
  mallory.closeInput();
  EXPECT_EQ(mallory.waitForExit(), 0) << mallory.output();

  EXPECT_TRUE(watcher.waitForOutput("[lobby] \\x1B[2Jmallory: \\x1B]0;owned\\x07 hi\n")) << watcher.output();
  EXPECT_EQ(watcher.output().find('\x1B'), std::string::npos) << "no raw escape byte reaches the terminal";
  watcher.closeInput();
  EXPECT_EQ(watcher.waitForExit(), 0);
}

}  // namespace
}  // namespace ostavin::cli
