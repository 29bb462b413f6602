/*
 * Checks what a leave request does. The master role passes to the longest-standing member, or to
 * nobody when hand-over is off. A closed-on-leave channel ends with its master. Leave requests
 * that cannot be carried out get no answer. A switched-off channel list is ignored. The Room
 * fixture builds a three-member channel and drains its notices and log first.
 */
#include <gtest/gtest.h>

#include "Expect.h"
#include "InProcessServer.h"

namespace ostavin::test {
namespace {

// ann (0, master), bob (1) and cat (2) in "room" (channel 0), created with `flags`.
struct Room {
  // server must stay declared first: members are built in declaration order, and the clients below
  // are made from it.
  InProcessServer server;
  InProcessClient ann = server.named("ann");
  InProcessClient bob = server.named("bob");
  InProcessClient cat = server.named("cat");

  // ann creates "room" as id 0 with the given flags. The update notices ann and bob receive are
  // consumed here, so each test sees only its own traffic.
  explicit Room(int flags, Settings settings = {}) : server(settings) {
    EXPECT_TRUE(respondsWith(ann, joinRequest("room", flags), joinCreated("room", 0)));
    EXPECT_TRUE(bob.request(joinRequest("room")));
    EXPECT_TRUE(cat.request(joinRequest("room")));
    EXPECT_TRUE(receives(ann, 0x90, memberUpdate(0, 1, false, "bob")));
    EXPECT_TRUE(receives(ann, 0x90, memberUpdate(0, 2, false, "cat")));
    EXPECT_TRUE(receives(bob, 0x90, memberUpdate(0, 2, false, "cat")));
    server.logLines();
  }

  // The master flags as a newcomer sees them.
  Bytes membersSeenByNewcomer(std::string_view name) {
    InProcessClient newcomer = server.named(name);
    std::optional<Message> response = newcomer.request(joinRequest("room"));
    return response ? response->payload : Bytes{};
  }
};

// Of bob and cat, bob joined first: the role goes to him, not to the newest member.
TEST(Leaving, MasterRoleGoesToTheLongestStandingMemberNotTheNewest) {
  Room room(0);
  EXPECT_TRUE(respondsWith(room.ann, leaveRequest(0), leaveDone(0)));
  EXPECT_EQ(hex(room.membersSeenByNewcomer("dan")),
            hex(joinedExisting("room", 0) + memberEntry(1, true, "bob") + memberEntry(2, false, "cat")));
}

TEST(Leaving, WithoutHandOverTheChannelHasNoMaster) {
  // With hand-over off, both remaining entries come back with the master flag false.
  Room room(0, Settings{.passMasterOnLeave = false});
  EXPECT_TRUE(respondsWith(room.ann, leaveRequest(0), leaveDone(0)));
  EXPECT_EQ(hex(room.membersSeenByNewcomer("dan")),
            hex(joinedExisting("room", 0) + memberEntry(1, false, "bob") + memberEntry(2, false, "cat")));
}

TEST(Leaving, ClosedOnLeaveChannelEndsWithItsMaster) {
  // Flags 2: closed on leave. bob leaving first shows that only the master's departure ends the
  // channel.
  Room room(2);
  EXPECT_TRUE(respondsWith(room.bob, leaveRequest(0), leaveDone(0))) << "a member leaving ends nothing";
  EXPECT_TRUE(receives(room.ann, 0x90, memberLeft(0, 1)));
  EXPECT_TRUE(receives(room.cat, 0x90, memberLeft(0, 1)));
  room.server.logLines();

  // This sends without waiting, so the log lines can be checked before the replies. cat gets
  // leaveDone(0) though it never asked.
  room.ann.sendMessage(0x00, leaveRequest(0));
  EXPECT_TRUE(room.server.expectLog(LogColor::DarkGray, "0 | Peer ann left the channel room"));
  EXPECT_TRUE(room.server.expectLog(LogColor::LightRed, "Channel room destroyed"));
  EXPECT_TRUE(receives(room.cat, 0x00, leaveDone(0)));
  EXPECT_TRUE(room.cat.receivesNothing()) << "no MemberLeft";
  EXPECT_TRUE(receives(room.ann, 0x00, leaveDone(0)));
  // The channel is gone from cat's list, so cat's own leave of channel 0 draws nothing.
  room.cat.sendMessage(0x00, leaveRequest(0));
  EXPECT_TRUE(room.cat.receivesNothing()) << "the channel left cat's list";
}

TEST(Leaving, RequestsThatCannotBeCarriedOutGetNoAnswer) {
  Room room(0);
  InProcessClient outsider = room.server.named("outsider");
  room.server.logLines();
  // This covers the code alone, a code plus one byte, channel 9 that does not exist, and 0x0100,
  // which no channel has; outsider asks for a channel it is not in.
  for (const Bytes& request : {bytes({3}), bytes({3, 0}), leaveRequest(9), leaveRequest(0x0100)})
    room.ann.sendMessage(0x00, request);
  outsider.sendMessage(0x00, leaveRequest(0));
  EXPECT_TRUE(room.ann.receivesNothing());
  EXPECT_TRUE(outsider.receivesNothing());
  EXPECT_TRUE(room.bob.receivesNothing());
  EXPECT_TRUE(room.server.logsNothing());
}

TEST(ChannelList, SwitchedOffIsIgnored) {
  // With the list off, the request is dropped with no reply and no log line.
  InProcessServer server(Settings{.channelListEnabled = false});
  InProcessClient client = server.named("asker");
  server.logLines();
  client.sendMessage(0x00, channelListRequest());
  EXPECT_TRUE(client.receivesNothing());
  EXPECT_TRUE(server.logsNothing());
}

}  // namespace
}  // namespace ostavin::test
