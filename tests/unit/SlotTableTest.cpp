#include <gtest/gtest.h>

#include "registry/Channel.h"
#include "registry/SlotTable.h"

namespace ostavin {
namespace {

std::vector<std::uint16_t> idsInOrder(const SlotTable<Channel>& table) {
  std::vector<std::uint16_t> ids;
  for (const auto& entry : table.entries())
    ids.push_back(entry.id);
  return ids;
}

TEST(SlotTable, FreedIdIsReusedFirstAndComesLastInCreationOrder) {
  SlotTable<Channel> table;
  for (std::uint16_t id = 0; id < 3; ++id)
    table.create(id);
  table.remove(1);
  ASSERT_EQ(table.lowestFreeId(32), 1);
  table.create(1);
  EXPECT_EQ(idsInOrder(table), (std::vector<std::uint16_t>{0, 2, 1}));
  EXPECT_EQ(table.count(), 3u);
}

TEST(SlotTable, LookupOfFreeIdGivesResetPlaceholderAndGrowsSlots) {
  SlotTable<Channel> table;
  table.create(0);
  table.create(1);
  Channel& placeholder = table.get(65535);
  EXPECT_TRUE(placeholder.name.empty());
  EXPECT_TRUE(placeholder.members.empty());
  EXPECT_EQ(placeholder.master, 0);  // zero, not noMaster
  EXPECT_EQ(table.slotCount(), 65536u);
  EXPECT_EQ(table.count(), 2u);

  // Writes into the placeholder are invisible to later lookups.
  placeholder.name = "ghost";
  placeholder.members.push_back(7);
  EXPECT_TRUE(table.get(900).name.empty());
  EXPECT_TRUE(table.get(65535).members.empty());
  EXPECT_FALSE(table.contains(900));
}

TEST(SlotTable, ContainsDoesNotGrowSlots) {
  SlotTable<Channel> table;
  table.create(2);
  EXPECT_FALSE(table.contains(60000));
  EXPECT_EQ(table.slotCount(), 3u);
}

TEST(SlotTable, LowestFreeIdFindsNoneWhenFullThenTheRemovedOne) {
  SlotTable<Channel> table;
  for (std::uint16_t id = 0; id < 32; ++id)
    table.create(id);
  EXPECT_FALSE(table.lowestFreeId(32).has_value());
  table.remove(5);
  EXPECT_EQ(table.lowestFreeId(32), 5);
  EXPECT_FALSE(SlotTable<Channel>().lowestFreeId(0).has_value());
}

TEST(SlotTable, CreateUnderTakenIdAndRemoveOfFreeIdChangeNothing) {
  SlotTable<Channel> table;
  table.create(0);
  table.get(0).name = "kept";
  table.create(0);
  table.remove(7);
  table.remove(60000);
  EXPECT_EQ(table.get(0).name, "kept");
  EXPECT_EQ(idsInOrder(table), (std::vector<std::uint16_t>{0}));
}

TEST(SlotTable, RecordsDoNotMoveWhileOthersComeAndGo) {
  SlotTable<Channel> table;
  table.create(3);
  Channel* record = &table.get(3);
  for (std::uint16_t id = 4; id < 200; ++id)
    table.create(id);
  for (std::uint16_t id = 4; id < 200; id += 2)
    table.remove(id);
  EXPECT_EQ(&table.get(3), record);
}

}  // namespace
}  // namespace ostavin
