// The client against a real server: admission, every request, every answer and notification.

#include <gtest/gtest.h>

#include <functional>

#include "TestServer.h"
#include "support/ClientGroup.h"

namespace ostavin::client {
namespace {

using Events = std::vector<std::string>;
using ostavin::test::TestServer;

const std::string banner = "\"Ostavin server build 7 (Linux/ARMv6)\"";

// The banner is kept in quotes, as the event log prints it, so it can follow "banner=" directly in
// each expected Connected line.
TEST(ClientRequests, AdmissionAcceptsWithAnIdOrRefusesAFullServer) {
  TestServer server;
  test::ClientGroup group;
  // These clients connect without a name, so the only event each gets is Connected; the peer IDs 0
  // and 1 follow the order of connection.
  test::LoggedClient& first = group.connect(server.port());
  test::LoggedClient& second = group.connect(server.port());
  EXPECT_EQ(group.next(first, 1), Events{"Connected peer=0 banner=" + banner});
  EXPECT_EQ(group.next(second, 1), Events{"Connected peer=1 banner=" + banner});
  EXPECT_EQ(second.client.state(), ClientState::Connected);

  // A limit of zero peers makes the server turn away every connection: the client gets the
  // server's text in ConnectRefused, then Disconnected, and falls back to Idle.
  TestServer full(Settings{.maxPeers = 0});
  test::LoggedClient& refused = group.connect(full.port());
  EXPECT_EQ(group.next(refused, 2),
            (Events{"ConnectRefused \"Server is full\"", "Disconnected refused by the server"}));
  EXPECT_EQ(refused.client.state(), ClientState::Idle);
}

TEST(ClientRequests, EachRequestWithItsAnswerAndTheNotificationsOfOthers) {
  TestServer server;
  test::ClientGroup group;
  test::LoggedClient& a = group.connect(server.port(), "alice");
  // Connecting with a name gives two events, Connected and then NameSet.
  EXPECT_EQ(group.next(a, 2), (Events{"Connected peer=0 banner=" + banner, "NameSet \"alice\""}));
  a.client.joinChannel("lobby");
  // The creator's own join lists no members because the list leaves out the joiner; alice is
  // marked "created".
  EXPECT_EQ(group.next(a, 1), Events{"ChannelJoined channel=0 \"lobby\" created members=[]"});

  test::LoggedClient& b = group.connect(server.port(), "bob");
  b.client.joinChannel("lobby");
  // The one who joins later sees alice marked with "*" as master, since she created the channel.
  EXPECT_EQ(group.next(b, 3), (Events{"Connected peer=1 banner=" + banner, "NameSet \"bob\"",
                                      "ChannelJoined channel=0 \"lobby\" joined members=[0:\"alice\"*]"}));
  // Members already in the channel learn of the newcomer through a MemberUpdate, with master=0 for
  // the newcomer.
  EXPECT_EQ(group.next(a, 1), Events{"MemberUpdate channel=0 peer=1 master=0 name=\"bob\""});

  // This is the second channel, so it gets ID 1; it is hidden from the list and is destroyed when
  // its master leaves.
  a.client.joinChannel("secret", {.hidden = true, .closedOnLeave = true});
  EXPECT_EQ(group.next(a, 1), Events{"ChannelJoined channel=1 \"secret\" created members=[]"});
  b.client.joinChannel("secret", {});
  EXPECT_EQ(group.next(b, 1), Events{"ChannelJoined channel=1 \"secret\" joined members=[0:\"alice\"*]"});
  EXPECT_EQ(group.next(a, 1), Events{"MemberUpdate channel=1 peer=1 master=0 name=\"bob\""});

  a.client.requestChannelList();
  // The list holds only "lobby" with its member count of 2; the hidden channel is left out even
  // for a member of it.
  EXPECT_EQ(group.next(a, 1), Events{"ChannelList [\"lobby\":2]"}) << "the hidden channel is not listed";

  b.client.setName("robert");
  EXPECT_EQ(group.next(b, 1), Events{"NameSet \"robert\""});
  // A rename reaches alice once for each channel she shares with bob, in channel order, marked
  // "renamed"; a join carries no such mark.
  EXPECT_EQ(group.next(a, 2), (Events{"MemberUpdate channel=0 peer=1 master=0 name=\"robert\" renamed",
                                      "MemberUpdate channel=1 peer=1 master=0 name=\"robert\" renamed"}));

  a.client.leaveChannel(ChannelId{1});  // its master leaves a closed-on-leave channel: it is destroyed
  // bob is told the channel closed rather than that he left it.
  EXPECT_EQ(group.next(b, 1), Events{"ChannelClosed channel=1 \"secret\""}) << "b did not ask to leave";
  EXPECT_EQ(group.next(a, 1), Events{"ChannelLeft channel=1"});

  b.client.leaveChannel(ChannelId{0});
  EXPECT_EQ(group.next(b, 1), Events{"ChannelLeft channel=0"});
  EXPECT_EQ(group.next(a, 1), Events{"MemberLeft channel=0 peer=1"});

  b.client.joinChannel("lobby");
  EXPECT_EQ(group.next(b, 1), Events{"ChannelJoined channel=0 \"lobby\" joined members=[0:\"alice\"*]"});
  // Joining again gives a MemberUpdate without "renamed", carrying bob's current name.
  EXPECT_EQ(group.next(a, 1), Events{"MemberUpdate channel=0 peer=1 master=0 name=\"robert\""});
  b.client.disconnect();
  // A disconnect reaches the others as MemberLeft, here only for the lobby, the one channel bob
  // still shares with alice.
  EXPECT_EQ(group.next(a, 1), Events{"MemberLeft channel=0 peer=1"});
  EXPECT_EQ(group.drain(a), Events{});
}

TEST(ClientRequests, EveryRefusalWithItsSubjectAndText) {
  // Four of these five channels exist after alice's joins. Her refused fifth join therefore comes
  // from a limit per member, and bob's second new channel ("b2", after "b1") is the one that hits
  // this server-wide cap.
  TestServer server(Settings{.maxChannels = 5});
  test::ClientGroup group;
  test::LoggedClient& alice = group.connect(server.port(), "alice");
  for (const char* channel : {"lobby", "c1", "c2", "c3"})
    alice.client.joinChannel(channel);
  test::LoggedClient& bob = group.connect(server.port(), "bob");
  bob.client.joinChannel("lobby");
  test::LoggedClient& stranger = group.connect(server.port());
  // alice's seventh event is the MemberUpdate for bob, after Connected, NameSet and four
  // ChannelJoined; stranger sets no name and so gets only Connected.
  ASSERT_EQ(group.next(alice, 7).back(), "MemberUpdate channel=0 peer=1 master=0 name=\"bob\"");
  ASSERT_EQ(group.next(bob, 3).size(), 3u);
  ASSERT_EQ(group.next(stranger, 1).size(), 1u);

  // Both strings are one over the limit; the refusal echoes the subject cut to 255 characters.
  const std::string longName(256, 'n');
  const std::string longChannel(256, 'c');
  struct Case {
    test::LoggedClient& client;
    std::function<void(Client&)> request;
    // The count includes the successes that come before the refusal: stranger's setName("alice")
    // succeeds because stranger is in no channel, so the name clash only shows at the join.
    std::size_t answers;  // the refusal comes last
    std::string expected;
  };
  // The cases run in order against shared server state: stranger must still be nameless in the
  // first case, and "b1" must be created before "b2" can reach the channel limit. bob's rename to
  // "alice" is refused only because they share the lobby.
  const Case cases[] = {
      {stranger, [](Client& c) { c.joinChannel("lobby"); }, 1,
       "RequestRefused JoinChannel subject=\"lobby\" error=\"Set a name before joining a channel\""},
      {bob, [](Client& c) { c.setName(""); }, 1,
       "RequestRefused SetName subject=\"\" error=\"Can't set a blank name\""},
      {bob, [&](Client& c) { c.setName(longName); }, 1,
       "RequestRefused SetName subject=\"" + longName.substr(0, 255) + "\" error=\"Name is too long\""},
      {bob, [](Client& c) { c.setName("alice"); }, 1,
       "RequestRefused SetName subject=\"alice\" error=\"Name already taken in channel lobby\""},
      {bob, [](Client& c) { c.joinChannel(""); }, 1,
       "RequestRefused JoinChannel subject=\"\" error=\"Can't join a channel with a blank name\""},
      {bob, [&](Client& c) { c.joinChannel(longChannel); }, 1,
       "RequestRefused JoinChannel subject=\"" + longChannel.substr(0, 255) + "\" error=\"Channel name is too long\""},
      {bob, [](Client& c) { c.joinChannel("lobby"); }, 1,
       "RequestRefused JoinChannel subject=\"lobby\" error=\"You are in this channel already\""},
      {stranger, [](Client& c) { c.setName("alice"), c.joinChannel("lobby"); }, 2,
       "RequestRefused JoinChannel subject=\"lobby\" error=\"Name already taken\""},
      {alice, [](Client& c) { c.joinChannel("fifth"); }, 1,
       "RequestRefused JoinChannel subject=\"fifth\" error=\"You joined too many channels\""},
      {bob, [](Client& c) { c.joinChannel("b1"), c.joinChannel("b2"); }, 2,
       "RequestRefused JoinChannel subject=\"b2\" error=\"Channels limit reached\""},
  };
  for (const Case& c : cases) {
    c.request(c.client.client);
    const Events answers = group.next(c.client, c.answers);
    // An ASSERT stops the loop at the first short answer, since each later case depends on the
    // earlier ones.
    ASSERT_EQ(answers.size(), c.answers) << c.expected;
    EXPECT_EQ(answers.back(), c.expected);
  }
  // Refusals go to the requester alone.
  for (test::LoggedClient* client : {&alice, &bob, &stranger})
    EXPECT_EQ(group.drain(*client, std::chrono::milliseconds(50)), Events{});
}

}  // namespace
}  // namespace ostavin::client
