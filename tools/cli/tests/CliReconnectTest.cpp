// ostavin-cli --reconnect against a stand-in server that plays revision 4's bytes: what the user
// reads when the session is taken back, and when it is lost and the name and channel are asked
// for again.

#include <gtest/gtest.h>

#include "CliProcess.h"
#include "support/Bytes.h"
#include "support/RawServer.h"

namespace ostavin::cli {
namespace {

using client::test::acknowledgedAnswer;
using client::test::acknowledgedOpening;
using client::test::closing;
using client::test::frame;
using client::test::raw;
using client::test::sessionKey;
using client::test::u16;
using test::CliProcess;

// alice, admitted as peer 0 with `sessionKey`, named and in lobby (channel 0), which she created.
struct Alice {
  client::test::RawServer server;
  CliProcess process{{OSTAVIN_CLI_PATH, "--port", std::to_string(server.port()), "--name", "alice", "--channel",
                      "lobby", "--reconnect", "--no-color"}};
  const std::string where = "127.0.0.1:" + std::to_string(server.port());
  const std::string requests = frame(0x00, raw({1}) + "alice") + frame(0x00, raw({2, 0}) + "lobby");
  const std::string answers = frame(0x00, raw({1, 1, 5}) + "alice") + frame(0x00, raw({2, 1, 1, 5}) + "lobby" + u16(0));
  static constexpr std::size_t openingSize = 14 + 27;  // the handshake, the acknowledged Connect request

  Alice() {
    EXPECT_TRUE(server.accept());
    EXPECT_EQ(server.receive(openingSize), acknowledgedOpening());
    server.send(acknowledgedAnswer(1, 0, 0));
    EXPECT_EQ(server.receive(requests.size()), requests);
    server.send(answers);
    EXPECT_TRUE(process.waitForOutput("* created [lobby], you are its master\n")) << process.output();
  }

  // The next message alice sends that is not a keep-alive (she sends one as her session comes back).
  std::string nextMessage() {
    for (;;) {
      std::string header = server.receive(2);
      if (header.size() < 2)
        return header;
      std::string message = header + server.receive(static_cast<std::uint8_t>(header[1]));
      if (static_cast<std::uint8_t>(header[0]) != 0x90)
        return message;
    }
  }

  // The stand-in server ends the connection with a reason; alice says so and tries again.
  void lose(int reason, const std::string& text) {
    server.send(closing(reason, text));
    server.closeConnection();
    EXPECT_TRUE(process.waitForOutput("! connection lost: closed by the server (the server said: " + text +
                                      ")\n* reconnecting to " + where + " (attempt 1)\n"))
        << process.output();
    EXPECT_TRUE(server.accept());
  }

  void quit() {
    process.write("/quit\n");
    EXPECT_TRUE(server.clientClosed());
    server.closeConnection();
    EXPECT_EQ(process.waitForExit(), 0) << process.output();
  }
};

TEST(CliReconnect, ATimedOutSessionIsTakenBackWithWhatHappenedMeanwhile) {
  Alice alice;
  alice.lose(1, "Timed out");
  EXPECT_EQ(alice.server.receive(Alice::openingSize), acknowledgedOpening(sessionKey, alice.answers.size()))
      << "the key of alice's session, and what she read of the server";
  // bob joined lobby meanwhile: the restatement names him.
  alice.server.send(acknowledgedAnswer(2, 0, alice.requests.size()) + frame(0x00, raw({2, 3, 5}) + "lobby" + u16(0) + u16(0) + raw({1, 5}) + "alice" +
                                                    u16(4) + raw({0, 3}) + "bob"));
  EXPECT_TRUE(alice.process.waitForOutput("* the session is back: peer 0 as alice in [lobby]\n"))
      << alice.process.output();
  alice.server.send(frame(0x20, raw({0, 0, 0, 4, 0}) + "welcome back"));
  EXPECT_TRUE(alice.process.waitForOutput("[lobby] bob: welcome back\n")) << alice.process.output();
  alice.process.write("hello\n");
  EXPECT_EQ(alice.nextMessage(), frame(0x20, raw({0, 0, 0}) + "hello"));
  alice.quit();
}

TEST(CliReconnect, ALostSessionIsStartedAgainAndTheNameAndChannelAskedFor) {
  Alice alice;
  alice.lose(7, "Shutting down");
  EXPECT_EQ(alice.server.receive(Alice::openingSize), acknowledgedOpening())
      << "no key: the server said its sessions are gone";
  alice.server.send(acknowledgedAnswer(1, 3, 0));
  EXPECT_TRUE(alice.process.waitForOutput("! the session is lost (shutting down): taking the name and channels back\n"
                                          "* connected to " +
                                          alice.where + " as peer 3 (b4)\n"))
      << alice.process.output();
  EXPECT_EQ(alice.server.receive(alice.requests.size()), alice.requests);
  alice.server.send(frame(0x00, raw({1, 1, 5}) + "alice") + frame(0x00, raw({2, 1, 1, 5}) + "lobby" + u16(2)));
  EXPECT_TRUE(alice.process.waitForOutput("* you are now known as alice\n* created [lobby], you are its master\n"))
      << alice.process.output();
  alice.quit();
}

// Another connection holds the session: neither the library nor the chat tries again.
TEST(CliReconnect, ATakenOverSessionEndsWithTheServersWords) {
  Alice alice;
  alice.server.send(closing(6, "Taken over"));
  alice.server.closeConnection();
  EXPECT_EQ(alice.process.waitForExit(), 1);
  EXPECT_NE(alice.process.output().find("! disconnected: closed by the server (the server said: Taken over)\n"),
            std::string::npos)
      << alice.process.output();
  EXPECT_FALSE(alice.server.accept(std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace ostavin::cli
