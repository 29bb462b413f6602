/*
 * Checks the rules for setting a name: its length limits, and a rename to the same name that
 * changes nothing visible. It also covers refusal when any channel the peer is in already has a
 * member of that name, and names that are compared as exact bytes. The TwoChannels fixture builds
 * overlapping memberships and drains their notices and log before each test.
 */
#include <gtest/gtest.h>

#include "Expect.h"
#include "InProcessServer.h"

namespace ostavin::test {
namespace {

TEST(Naming, LengthRules) {
  struct Case {
    Bytes request;
    Bytes response;
  };
  // The longest accepted name is 255 bytes. At 256 the refusal echoes the name cut back to those
  // 255.
  const std::string longest(255, 'n');
  // A single space is not blank; only the empty name is refused as blank.
  const Case cases[] = {
      {setNameRequest(""), refusal(1, "", "Can't set a blank name")},
      {setNameRequest(" "), nameDone(" ")},
      {setNameRequest(longest), nameDone(longest)},
      {setNameRequest(longest + "x"), refusal(1, longest, "Name is too long")},
  };
  InProcessServer server;
  InProcessClient client = server.admitted();
  for (const Case& c : cases)
    EXPECT_TRUE(respondsWith(client, c.request, c.response)) << hex(c.request);
}

// Renaming to the current name still gets nameDone, but other members get no update and nothing is
// logged.
TEST(Naming, SameNameAgainSucceedsWithoutLogOrNotification) {
  InProcessServer server;
  InProcessClient renamer = server.named("same");
  InProcessClient other = server.named("other");
  ASSERT_TRUE(respondsWith(renamer, joinRequest("room"), joinCreated("room", 0)));
  ASSERT_TRUE(other.request(joinRequest("room")));
  // renamer must see the update about other before the log is cleared, or the later silence checks
  // would catch it.
  ASSERT_TRUE(receives(renamer, 0x90, memberUpdate(0, 1, false, "other")));
  server.logLines();

  EXPECT_TRUE(respondsWith(renamer, setNameRequest("same"), nameDone("same")));
  EXPECT_TRUE(other.receivesNothing());
  EXPECT_TRUE(server.logsNothing());
}

// renamer (0) masters "a"; keeper (1) masters "b" and is in "a"; rival (2) is in "b".
struct TwoChannels {
  InProcessServer server;
  InProcessClient renamer = server.named("renamer");
  InProcessClient keeper = server.named("keeper");
  InProcessClient rival = server.named("rival");

  // The join order fixes the ids: "a" is 0 and "b" is 1. Each member-update notice is consumed so
  // tests start quiet.
  TwoChannels() {
    EXPECT_TRUE(respondsWith(renamer, joinRequest("a"), joinCreated("a", 0)));
    EXPECT_TRUE(respondsWith(keeper, joinRequest("b"), joinCreated("b", 1)));
    EXPECT_TRUE(keeper.request(joinRequest("a")));
    EXPECT_TRUE(receives(renamer, 0x90, memberUpdate(0, 1, false, "keeper")));
    EXPECT_TRUE(renamer.request(joinRequest("b")));
    // renamer joining "b" tells keeper with memberUpdate on channel 1 for peer 0.
    EXPECT_TRUE(receives(keeper, 0x90, memberUpdate(1, 0, false, "renamer")));
    EXPECT_TRUE(rival.request(joinRequest("b")));
    EXPECT_TRUE(receives(keeper, 0x90, memberUpdate(1, 2, false, "rival")));
    EXPECT_TRUE(receives(renamer, 0x90, memberUpdate(1, 2, false, "rival")));
    server.logLines();
  }
};

TEST(Naming, NameTakenInTheSecondChannelIsRefusedNamingItAndNobodyIsTold) {
  TwoChannels setup;
  // renamer shares "a" with keeper only, but in "b" rival holds the name, so the refusal names
  // channel b.
  EXPECT_TRUE(
      respondsWith(setup.renamer, setNameRequest("rival"), refusal(1, "rival", "Name already taken in channel b")));
  // A refused rename changes nothing, so no member hears of it and no line is logged.
  EXPECT_TRUE(setup.keeper.receivesNothing());
  EXPECT_TRUE(setup.rival.receivesNothing());
  EXPECT_TRUE(setup.server.logsNothing());
}

// A name is taken only by the same bytes: one that begins or ends another, or is a part of it,
// is a name of its own, for a join and for a rename alike, in either order.
TEST(Naming, NamesThatArePrefixesOfEachOtherAreDifferentNames) {
  InProcessServer server;
  InProcessClient bobby = server.named("bobby");
  InProcessClient anna = server.named("anna");
  ASSERT_TRUE(respondsWith(bobby, joinRequest("room"), joinCreated("room", 0)));
  // anna's join reply lists bobby as master with id 0.
  ASSERT_TRUE(respondsWith(anna, joinRequest("room"), joinedExisting("room", 0) + memberEntry(0, true, "bobby")));
  ASSERT_TRUE(receives(bobby, 0x90, memberUpdate(0, 1, false, "anna")));

  InProcessClient bob = server.named("bob");
  EXPECT_TRUE(respondsWith(bob, joinRequest("room"),
                           joinedExisting("room", 0) + memberEntry(0, true, "bobby") + memberEntry(1, false, "anna")));
  EXPECT_TRUE(receives(bobby, 0x90, memberUpdate(0, 2, false, "bob")));
  EXPECT_TRUE(receives(anna, 0x90, memberUpdate(0, 2, false, "bob")));

  InProcessClient ann = server.named("ann");
  // "ann" is a prefix of "anna" yet is accepted on join, and gets id 3.
  ASSERT_TRUE(ann.request(joinRequest("room"))) << "ann where anna is";
  ASSERT_TRUE(receives(bobby, 0x90, memberUpdate(0, 3, false, "ann")));
  ASSERT_TRUE(receives(anna, 0x90, memberUpdate(0, 3, false, "ann")));
  ASSERT_TRUE(receives(bob, 0x90, memberUpdate(0, 3, false, "ann")));
  server.logLines();

  // The rename goes out to all three other members as a memberUpdate for peer 3, and the log shows
  // the old name "ann".
  EXPECT_TRUE(respondsWith(ann, setNameRequest("an"), nameDone("an")));
  for (InProcessClient* member : {&bobby, &anna, &bob})
    EXPECT_TRUE(receives(*member, 0x90, memberUpdate(0, 3, false, "an"))) << member->id;
  EXPECT_TRUE(server.expectLog(LogColor::Yellow, "3 | Peer ann set name to an"));
  // Renames to "bobbyx" and then "obby" go through while bobby is in the room, as neither is the
  // same byte string.
  EXPECT_TRUE(respondsWith(bob, setNameRequest("bobbyx"), nameDone("bobbyx"))) << "bobby begins it";
  EXPECT_TRUE(respondsWith(bob, setNameRequest("obby"), nameDone("obby"))) << "a part of bobby";
  // Only the exact bytes "bobby" are refused as taken.
  EXPECT_TRUE(respondsWith(bob, setNameRequest("bobby"), refusal(1, "bobby", "Name already taken in channel room")))
      << "the same bytes are taken";
}

}  // namespace
}  // namespace ostavin::test
