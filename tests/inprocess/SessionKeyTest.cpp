#include <gtest/gtest.h>

#include "InProcessServer.h"
#include "Protocol.h"

namespace ostavin::test {
namespace {

// A session key is a bearer secret: a key that differs from it in any one byte, wherever that byte
// is, neither takes the session back at the door nor registers its UDP port. (One byte compared
// instead of sixteen would let a stranger in at one guess in 256.)
TEST(SessionKey, AKeyThatDiffersInAnyOneByteOpensNothing) {
  InProcessServer server;
  const InProcessServer::Opening session = server.openRevision4();
  ASSERT_TRUE(session.id);
  const PeerId id = *session.id;
  const std::vector<Message> noSuchSession = {{0x00, bytes({0, 0}) + text("No such session")},
                                              {0xC0, bytes({8}) + text("No such session")}};
  for (std::size_t at = 0; at < wire::sessionKeySize; ++at) {
    wire::SessionKey guess = session.key;
    guess[at] ^= 0xFF;
    const InProcessServer::Opening attempt = server.openRevision4(guess);
    EXPECT_FALSE(attempt.id) << "byte " << at;
    EXPECT_EQ(attempt.answer, noSuchSession) << "byte " << at;
    server.datagram(bytes({0x70}) + u16(number(id)) + Bytes(guess.begin(), guess.end()) + text("t"),
                    static_cast<std::uint16_t>(40000 + at));
    EXPECT_EQ(server.server.registry().peer(id).udpPort, 0) << "byte " << at;
  }
  server.datagram(bytes({0x70}) + u16(number(id)) + Bytes(session.key.begin(), session.key.end()) + text("t"), 40100);
  EXPECT_EQ(server.server.registry().peer(id).udpPort, 40100) << "the whole key registers";
}

}  // namespace
}  // namespace ostavin::test
