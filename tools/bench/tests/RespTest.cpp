/*
 * Tests the RESP reader. readRespValue returns the bytes one value takes, respIncomplete for a
 * prefix and respMalformed for input it cannot read. It puts a scalar in items[0] and an array's
 * elements in items. respPublishPrefix gives a PUBLISH command up to its data.
 */
#include "Resp.h"

#include <gtest/gtest.h>

#include <string>

namespace bench {
namespace {

// Views a string's bytes without copying; the pointer lasts only as long as the string.
const std::uint8_t* bytes(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

TEST(BenchResp, ReadsAPushedMessageWithBinaryData) {
  const std::string data("a\r\nb\0c", 6);
  // Bulk lengths let the data hold CR LF and a zero byte without ending early.
  const std::string pushed = "*3\r\n$7\r\nmessage\r\n$4\r\nroom\r\n$6\r\n" + data + "\r\n";
  RespValue value;
  ASSERT_EQ(readRespValue(bytes(pushed), pushed.size(), value), pushed.size());
  ASSERT_TRUE(value.isArray);
  ASSERT_EQ(value.elements, 3u);
  EXPECT_EQ(value.items[0].text(), "message");
  EXPECT_EQ(value.items[1].text(), "room");
  EXPECT_EQ(value.items[2].text(), data);
  // Every shorter prefix is incomplete, never malformed and never a shorter value.
  for (std::size_t count = 0; count < pushed.size(); ++count)
    EXPECT_EQ(readRespValue(bytes(pushed), count, value), respIncomplete) << count << " bytes";
}

TEST(BenchResp, ReadsScalarsAndConfirmations) {
  RespValue value;
  const std::string replies = ":7\r\n-ERR wrong\r\n*3\r\n$9\r\nsubscribe\r\n$4\r\nroom\r\n:1\r\n";
  std::size_t at = readRespValue(bytes(replies), replies.size(), value);
  ASSERT_EQ(at, 4u);
  EXPECT_FALSE(value.isArray);
  EXPECT_EQ(value.items[0].integer, 7);
  const std::size_t error = readRespValue(bytes(replies) + at, replies.size() - at, value);
  // One byte for the dash, nine for the text and two for CR LF.
  ASSERT_EQ(error, 12u);
  EXPECT_EQ(value.items[0].type, '-');
  EXPECT_EQ(value.items[0].text(), "ERR wrong");
  at += error;
  ASSERT_EQ(readRespValue(bytes(replies) + at, replies.size() - at, value), replies.size() - at);
  EXPECT_EQ(value.items[0].text(), "subscribe");
  EXPECT_EQ(value.items[2].integer, 1);
}

TEST(BenchResp, RejectsWhatItCannotRead) {
  // Among these, "*9" is malformed rather than incomplete though no elements follow, and a null
  // bulk string ($-1) is rejected.
  RespValue value;
  for (const std::string bad : {"?x\r\n", "$3\r\nabcd\r\n", "*9\r\n", ":\r\n", "$-1\r\n", ":12x\r\n"})
    EXPECT_EQ(readRespValue(bytes(bad), bad.size(), value), respMalformed) << bad;
}

TEST(BenchResp, ThePublishPrefixIsTheCommandWithoutItsData) {
  EXPECT_EQ(respPublishPrefix("room", 3) + "abc\r\n", respCommand({"PUBLISH", "room", "abc"}));
}

}  // namespace
}  // namespace bench
