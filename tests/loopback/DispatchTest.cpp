/*
 * Checks that a request with type byte 0x05 is handled like type 0x00 and answered as type 0x00.
 */
#include <gtest/gtest.h>

#include "Expect.h"
#include "TestClient.h"
#include "TestServer.h"

namespace ostavin::test {
namespace {

TEST(Dispatch, LowHalfOfTheTypeByteDoesNotMatter) {
  TestServer server;
  TestClient client = TestClient::admitted(server.port());
  client.sendMessage(0x05, setNameRequest("low"));
  EXPECT_TRUE(receives(client, 0x00, nameDone("low")));
}

}  // namespace
}  // namespace ostavin::test
