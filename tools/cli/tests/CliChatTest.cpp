// Two ostavin-cli processes chatting through a real server, their input and output on pipes.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <variant>

#include "CliProcess.h"
#include "TestServer.h"
#include "ostavin/Client.h"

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

// A game's binary data (the web demo's positions) is shown as data, not as a line of escapes;
// its text is a chat line as any other.
TEST(CliChat, BinaryDataFromAGameIsShownAsHex) {
  ostavin::test::TestServer server;
  CliProcess watcher(cli(server.port(), {"--name", "watcher", "--channel", "lobby"}));
  ASSERT_TRUE(watcher.waitForOutput("you are its master")) << watcher.output();

  client::Client game;
  ASSERT_EQ(game.connect("127.0.0.1", server.port()), client::Result::Ok);
  game.setName("game");
  game.joinChannel("lobby");
  bool finished = false;
  for (int frame = 0; frame < 500 && !finished; ++frame) {
    for (const client::Event& event : game.poll()) {
      if (const auto* joined = std::get_if<client::ChannelJoined>(&event)) {
        const char position[] = {0x2C, 0x01, 0x10, 0x00};
        game.sendChannelMessage(joined->channelId, client::Tag{1}, std::string_view(position, sizeof position));
        game.sendChannelMessage(joined->channelId, client::Tag{2}, "plain words");
        game.finish();
      } else if (std::holds_alternative<client::Disconnected>(event)) {
        finished = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(finished);
  EXPECT_TRUE(watcher.waitForOutput("[lobby] game: tag 1 [4 bytes: 2c 01 10 00]\n"
                                    "[lobby] game: plain words\n"))
      << watcher.output();
  watcher.closeInput();
  EXPECT_EQ(watcher.waitForExit(), 0);
}

// On a terminal, a line that arrives while the user types is printed above the input line and
// the half-typed text is drawn again, then sent whole.
TEST(CliChat, OnATerminalIncomingLinesLeaveTheTypedTextIntact) {
  ostavin::test::TestServer server;
  CliProcess alice(cli(server.port(), {"--name", "alice", "--channel", "lobby", "--no-color"}),
                   CliProcess::Input::Terminal);
  ASSERT_TRUE(alice.waitForOutput("you are its master")) << alice.output();
  CliProcess bob(cli(server.port(), {"--name", "bob", "--channel", "lobby"}));
  ASSERT_TRUE(alice.waitForOutput("bob joined")) << alice.output();

  alice.write("hel");
  ASSERT_TRUE(alice.waitForOutput("> hel")) << "echoed behind the prompt: " << alice.output();
  const std::size_t typed = alice.output().size();
  bob.write("incoming line\n");
  ASSERT_TRUE(alice.waitForOutput("incoming line\r\n> hel")) << alice.output();
  const std::string after = alice.output().substr(typed);
  const std::size_t line = after.find("\r\x1B[K[lobby] bob: incoming line\r\n");
  EXPECT_NE(line, std::string::npos) << "printed from a cleared line, not behind the typed text: " << after;
  EXPECT_NE(after.find("> hel", line), std::string::npos) << "the typed text is drawn again below: " << after;

  alice.write("lo\r");
  EXPECT_TRUE(bob.waitForOutput("[lobby] alice: hello\n")) << bob.output();
  alice.write("/quit\r");
  EXPECT_EQ(alice.waitForExit(), 0) << alice.output();
  bob.closeInput();
  EXPECT_EQ(bob.waitForExit(), 0) << bob.output();
}

// Ctrl-D on an empty input line ends the input as the end of a pipe does, however many lines were
// entered before it; on a line with text it leaves the text alone.
TEST(CliChat, OnATerminalCtrlDOnAnEmptyLineEndsTheInput) {
  struct Case {
    const char* typed;     // keys before the final Ctrl-D
    const char* received;  // what the other member sees of them, in order
  };
  const Case cases[] = {
      {"", ""},
      {"one\r", "[lobby] alice: one\n"},
      {"one\rtwo\r", "[lobby] alice: one\n[lobby] alice: two\n"},
      {"ab\x04"
       "c\r",
       "[lobby] alice: abc\n"},
      {"one\rgone\x15", "[lobby] alice: one\n"},  // a line emptied with Ctrl-U is empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.typed)));
    ostavin::test::TestServer server;
    CliProcess bob(cli(server.port(), {"--name", "bob", "--channel", "lobby"}));
    ASSERT_TRUE(bob.waitForOutput("you are its master")) << bob.output();
    CliProcess alice(cli(server.port(), {"--name", "alice", "--channel", "lobby", "--no-color"}),
                     CliProcess::Input::Terminal);
    ASSERT_TRUE(alice.waitForOutput("joined [lobby]")) << alice.output();

    alice.write(c.typed);
    ASSERT_TRUE(bob.waitForOutput(c.received)) << bob.output();
    alice.write("\x04");
    EXPECT_EQ(alice.waitForExit(), 0) << alice.output();
    EXPECT_TRUE(bob.waitForOutput(std::string(c.received) + "[lobby] * alice left\n")) << bob.output();
    bob.closeInput();
    EXPECT_EQ(bob.waitForExit(), 0) << bob.output();
  }
}

// Stopped for longer than the server's time-out, the client is dropped; with --reconnect it
// connects again and is back in its channel under its name: the session taken back (a server of
// revision 4, within its grace period) or a new one that takes the name and channel back (a
// server of revision 3). The exact lines of each way are checked against a stand-in server
// (CliReconnectTest.cpp).
TEST(CliChat, WithReconnectALostConnectionIsMadeAgainAndTheChannelIsKept) {
  ostavin::test::TestServer server(
      ostavin::Settings{.heartbeatInterval = std::chrono::seconds(1)});  // dropped after 2 s
  CliProcess alice(cli(server.port(), {"--name", "alice", "--channel", "lobby", "--reconnect"}));
  ASSERT_TRUE(alice.waitForOutput("you are its master")) << alice.output();

  alice.pause();
  EXPECT_TRUE(server.skipLogsUntil("Peer 0 timed out", 5000));
  alice.resume();
  // A reset may follow the close, depending on what alice had sent meanwhile: the reason says so.
  EXPECT_TRUE(alice.waitForOutput("! connection lost: closed by the server")) << alice.output();
  EXPECT_TRUE(alice.waitForOutput("* reconnecting to 127.0.0.1:" + std::to_string(server.port()) + " (attempt 1)\n"))
      << alice.output();
  alice.write("/who\n");  // taken once alice is back, under her name, in lobby
  EXPECT_TRUE(alice.waitForOutput("* [lobby] has no other member\n")) << alice.output();

  CliProcess bob(cli(server.port(), {"--name", "bob", "--channel", "lobby"}));
  bob.write("welcome back\n");
  bob.closeInput();
  EXPECT_EQ(bob.waitForExit(), 0) << bob.output();
  EXPECT_TRUE(alice.waitForOutput("[lobby] bob: welcome back\n")) << alice.output();
  alice.closeInput();
  EXPECT_EQ(alice.waitForExit(), 0) << alice.output();
}

TEST(CliChat, RefusalsSayWhatToDoAndMessagesReachQuotedNamesOnly) {
  ostavin::test::TestServer server;
  CliProcess ann(cli(server.port(), {"--name", "ann lee", "--channel", "lobby"}));
  ASSERT_TRUE(ann.waitForOutput("you are its master")) << ann.output();

  CliProcess other(cli(server.port(), {"--name", "ann lee", "--channel", "lobby"}));
  EXPECT_TRUE(other.waitForOutput("! cannot join \"lobby\": Name already taken\n"
                                  "* a member of lobby has your name: take another with /name NEW, then /join lobby\n"))
      << other.output();
  other.write("/name bo\n/join lobby\n/msg \"ann lee\" hi\tthere\n/msg 7 lost\n/msg nobody lost\n");
  other.closeInput();
  EXPECT_EQ(other.waitForExit(), 0) << other.output();
  EXPECT_NE(other.output().find("! no member with ID 7 in lobby\n"), std::string::npos) << other.output();
  EXPECT_NE(other.output().find("! no member nobody in lobby\n"), std::string::npos) << other.output();
  EXPECT_TRUE(ann.waitForOutput("[lobby] bo (to you): hi      there\n")) << "tab to the next stop: " << ann.output();
  ann.closeInput();
  EXPECT_EQ(ann.waitForExit(), 0);
}

}  // namespace
}  // namespace ostavin::cli
