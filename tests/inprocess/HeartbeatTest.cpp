#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InProcessServer.h"

namespace ostavin::test {
namespace {

// Every type byte of the keep-alive category, with no payload, a short one and one long enough for
// the 4-byte header, keeps its peer alive: one keeper per form sends it before each check, while a
// silent peer beside them shows that the time-out came round.
TEST(Heartbeat, EveryKeepAliveFormKeepsItsPeerAlive) {
  struct Form {
    std::uint8_t type;
    Bytes payload;
  };
  std::vector<Form> forms;
  for (int type = 0x90; type <= 0x9F; ++type)
    for (const Bytes& payload : {Bytes{}, bytes({type}), repeat(0x9A, 300)})
      forms.push_back({static_cast<std::uint8_t>(type), payload});
  InProcessServer server;
  std::vector<InProcessClient> keepers;
  for (std::size_t i = 0; i < forms.size(); ++i)
    keepers.push_back(server.admitted());
  InProcessClient silent = server.admitted();
  server.logLines();

  // Silent since the start, the last peer lives through two intervals and is timed out at the
  // third check; the keepers were heard from an interval before it.
  constexpr std::chrono::seconds interval{3};
  for (int check = 1; check <= 4; ++check) {
    for (std::size_t i = 0; i < forms.size(); ++i)
      keepers[i].sendMessage(forms[i].type, forms[i].payload);
    server.advance(interval);
  }
  const std::string silentId = std::to_string(silent.id);
  std::vector<std::string> lines;
  for (const LogLine& line : server.logLines())
    lines.push_back(line.text);
  EXPECT_EQ(lines, (std::vector<std::string>{"Peer " + silentId + " timed out", silentId + " | Peer  disconnected"}));
  const Message heartbeat{0xB0, {}};
  for (std::size_t i = 0; i < forms.size(); ++i) {
    const std::string form = hex(bytes({forms[i].type})) + "with " + std::to_string(forms[i].payload.size()) + " bytes";
    EXPECT_FALSE(keepers[i].closedByServer()) << form;
    EXPECT_EQ(server.sent(PeerId{keepers[i].id}), std::vector<Message>(4, heartbeat)) << form << ": one at each check";
  }
  EXPECT_TRUE(silent.closedByServer());
  EXPECT_EQ(server.sent(PeerId{silent.id}), std::vector<Message>(2, heartbeat)) << "one at each check it lived";
}

}  // namespace
}  // namespace ostavin::test
