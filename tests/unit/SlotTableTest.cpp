#include <gtest/gtest.h>

#include <string>

#include "SlotTable.h"

namespace ostavin {
namespace {

struct Record {
  std::string name;
};

std::vector<std::uint16_t> idsInOrder(const SlotTable<Record>& table) {
  std::vector<std::uint16_t> ids;
  for (const auto& entry : table.entries())
    ids.push_back(entry.id);
  return ids;
}

TEST(SlotTable, FreedIdIsReusedFirstAndComesLastInCreationOrder) {
  SlotTable<Record> table;
  for (std::uint16_t id = 0; id < 3; ++id)
    table.create(id);
  table.remove(1);
  ASSERT_EQ(table.lowestFreeId(32), 1);
  table.create(1);
  EXPECT_EQ(idsInOrder(table), (std::vector<std::uint16_t>{0, 2, 1}));
  EXPECT_EQ(table.count(), 3u);
}

// A free ID is found by find() as nothing; get() is for live IDs only, and a slip stops the process
// where it happened instead of handing out a record nobody owns.
TEST(SlotTable, AFreeIdIsFoundAsNothingAndGetOnItStopsTheProcess) {
  SlotTable<Record> table;
  table.create(0, "zero");
  EXPECT_EQ(table.find(65535), nullptr);
  EXPECT_FALSE(table.contains(900));
  EXPECT_EQ(table.find(0)->name, "zero");
  EXPECT_DEATH(table.get(7), "check failed: contains\\(id\\)");
  EXPECT_DEATH(table.remove(7), "check failed");
  EXPECT_DEATH(table.create(0), "check failed: !contains\\(id\\)");
  EXPECT_EQ(idsInOrder(table), (std::vector<std::uint16_t>{0}));
}

TEST(SlotTable, LowestFreeIdFindsNoneWhenFullThenTheRemovedOne) {
  SlotTable<Record> table;
  for (std::uint16_t id = 0; id < 32; ++id)
    table.create(id);
  EXPECT_FALSE(table.lowestFreeId(32).has_value());
  table.remove(5);
  EXPECT_EQ(table.lowestFreeId(32), 5);
  EXPECT_FALSE(SlotTable<Record>().lowestFreeId(0).has_value());
}

TEST(SlotTable, RecordsDoNotMoveWhileOthersComeAndGo) {
  SlotTable<Record> table;
  table.create(3);
  Record* record = &table.get(3);
  for (std::uint16_t id = 4; id < 200; ++id)
    table.create(id);
  for (std::uint16_t id = 4; id < 200; id += 2)
    table.remove(id);
  EXPECT_EQ(&table.get(3), record);
}

}  // namespace
}  // namespace ostavin
