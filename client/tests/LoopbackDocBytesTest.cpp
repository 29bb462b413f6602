// Every hex example of docs/protocol.md, read from the document and replayed against a real server:
// the reference shows the bytes the server really reads and writes, and cannot drift from them.
//
// An example is a fenced block opened with ```hex NAME. Each line is one message, optionally behind
// a label ("sent: 2A 05 ..."); an indented line continues the one before. The table below says, per
// example, how the server is set up and who sends or expects each line.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <ostavin/Wire.h>

#include "Protocol.h"
#include "TestClient.h"
#include "TestServer.h"

namespace ostavin::test {
namespace {

struct Block {
  std::vector<Bytes> lines;
  std::vector<std::vector<bool>> keyBytes;  // per line: where ".." stands for a byte of a session key
  std::string error;                        // why a line could not be read, if one could not
};

std::string readDocument() {
  std::ifstream file(OSTAVIN_PROTOCOL_DOC);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

bool parseHex(std::string_view text, Bytes& out, std::vector<bool>* keyBytes = nullptr) {
  std::istringstream words{std::string(text)};
  std::string word;
  while (words >> word) {
    if (word == ".." && keyBytes != nullptr) {
      out.push_back(0);
      keyBytes->resize(out.size(), false);
      keyBytes->back() = true;
      continue;
    }
    if (word.size() != 2 || !std::isxdigit(static_cast<unsigned char>(word[0])) ||
        !std::isxdigit(static_cast<unsigned char>(word[1])))
      return false;
    out.push_back(static_cast<std::uint8_t>(std::stoi(word, nullptr, 16)));
  }
  if (keyBytes != nullptr)
    keyBytes->resize(out.size(), false);
  return true;
}

// Every fenced block of the document by its info string ("hex set-name", "cpp", "" ...); blocks
// with the same info string are all kept, so a duplicate name is noticed.
std::multimap<std::string, Block> fencedBlocks(const std::string& document) {
  std::multimap<std::string, Block> blocks;
  std::istringstream lines(document);
  std::string line;
  std::optional<std::pair<std::string, Block>> open;
  while (std::getline(lines, line)) {
    if (line.starts_with("```")) {
      if (open) {
        blocks.insert(std::move(*open));
        open.reset();
      } else {
        open.emplace(line.substr(3), Block{});
      }
      continue;
    }
    if (!open || open->first.starts_with("cpp") || line.find_first_not_of(' ') == std::string::npos)
      continue;
    Block& block = open->second;
    const bool continues = line.front() == ' ' && !block.lines.empty();
    const std::size_t colon = line.find(':');
    const std::string_view hexPart = std::string_view(line).substr(colon == std::string::npos ? 0 : colon + 1);
    Bytes bytes;
    std::vector<bool> keyBytes;
    if (!parseHex(hexPart, bytes, &keyBytes))
      block.error += "not hex: \"" + line + "\"\n";
    if (continues) {
      block.lines.back() = block.lines.back() + bytes;
      block.keyBytes.back().insert(block.keyBytes.back().end(), keyBytes.begin(), keyBytes.end());
    } else {
      block.lines.push_back(bytes);
      block.keyBytes.push_back(keyBytes);
    }
  }
  return blocks;
}

// The server and its clients; peers are indexed by their PeerId.
struct World {
  // A test clock: no heartbeat arrives unless the example advances it.
  TestServer server{{}, TestClock{}};
  std::vector<TestClient> peers;
  std::optional<TestClient> newcomer;  // a connection that has sent nothing yet
  std::map<int, std::unique_ptr<UdpClient>> udp;
  std::map<std::string, std::vector<int>> members;  // channel name -> PeerIds, in joining order
  std::map<int, Bytes> keys;                        // session keys of the revision-4 peers

  // The revision-4 opening: the handshake and a Connect request with `key`.
  static Bytes opening4(const Bytes& key) {
    return Bytes(wire::handshakeRevision4.begin(), wire::handshakeRevision4.end()) + bytes({0x00, 17, 0x00}) + key;
  }
  // The next peer, a revision-4 session; `acknowledged`: opened with the 25-byte Connect request.
  void admit4(bool acknowledged = false) {
    TestClient client(server.port());
    client.send(acknowledged ? Bytes(wire::handshakeRevision4.begin(), wire::handshakeRevision4.end()) +
                                   bytes({0x00, 25, 0x00}) + Bytes(24, 0)
                             : opening4(Bytes(16, 0)));
    const auto answer = client.receive();
    ASSERT_TRUE(answer && answer->payload.size() >= 20 && answer->payload[1] == 1) << "no new session";
    client.id = static_cast<std::uint16_t>(answer->payload[2] | (answer->payload[3] << 8));
    ASSERT_EQ(client.id, peers.size());
    keys[client.id] = Bytes(answer->payload.begin() + 4, answer->payload.begin() + 20);
    peers.push_back(std::move(client));
  }

  void admit(int count) {
    while (static_cast<int>(peers.size()) < count) {
      peers.push_back(TestClient::admitted(server.port()));
      ASSERT_EQ(peers.back().id, peers.size() - 1);
    }
  }
  void name(int peer, std::string_view name) {
    ASSERT_EQ(peers[peer].request(setNameRequest(name)), (Message{0, nameDone(name)}));
  }
  // Joins and consumes what it causes: the response and each member's MemberUpdate.
  void join(int peer, const std::string& channel) {
    peers[peer].sendMessage(0, joinRequest(channel));
    for (int member : members[channel]) {
      const auto update = peers[member].receive();
      ASSERT_TRUE(update && update->type == 0x90) << "no MemberUpdate for peer " << member;
    }
    const auto response = peers[peer].receive();
    ASSERT_TRUE(response && response->type == 0 && response->payload.size() > 2 && response->payload[1] == 1)
        << "join of " << channel << " refused";
    members[channel].push_back(peer);
  }
  void registerUdp(int peer) {
    udp[peer] = std::make_unique<UdpClient>();
    const Bytes registration = bytes({0x70}) + u16(peer);
    udp[peer]->sendTo(server.port(), registration);
    const auto reply = udp[peer]->receive();
    ASSERT_TRUE(reply && *reply == bytes({0xA0}) + u16(peer)) << "peer " << peer << " not registered";
  }
  TestClient& tcp(int peer) {
    if (peer >= 0)
      return peers[peer];
    if (!newcomer)
      newcomer.emplace(server.port());
    return *newcomer;
  }
};

// Alice (0) and bob (1), named.
void aliceAndBob(World& world) {
  world.admit(2);
  world.name(0, "alice");
  world.name(1, "bob");
}

// Ten peers; peer 0 creates channels 0 to 3 and peers 5 and 9 join channel 3.
void fiveAndNineInChannel3(World& world) {
  world.admit(10);
  for (int peer : {0, 5, 9})
    world.name(peer, "p" + std::to_string(peer));
  for (const char* channel : {"c0", "c1", "c2", "c3"})
    world.join(0, channel);
  world.join(5, "c3");
  world.join(9, "c3");
}

// SendOpening4: the newcomer opens a revision-4 connection with peer `line`'s session key (-1: a key
// of no session), a request no block shows.
enum class Act { SendTcp, ExpectTcp, ExpectClosed, SendUdp, ExpectUdp, Tick, SendOpening4 };

struct Step {
  Act act;
  int peer = 0;  // -1: the newcomer connection
  int line = 0;  // of the example's block, or of `from`
  const char* from = nullptr;
};

struct Example {
  const char* name;  // the block's name in the document
  std::function<void(World&)> setup;
  std::vector<Step> steps;
};

const Example examples[] = {
    {"connect-accepted", [](World& w) { w.admit(5); }, {{Act::SendTcp, -1, 0, "handshake"}, {Act::ExpectTcp, -1, 0}}},
    {"connect-refused",
     [](World& w) { w.admit(128); },
     {{Act::SendTcp, -1, 0, "handshake"}, {Act::ExpectTcp, -1, 0}, {Act::ExpectClosed, -1}}},
    {"name-set", [](World& w) { w.admit(1); }, {{Act::SendTcp, 0, 0, "set-name"}, {Act::ExpectTcp, 0, 0}}},
    {"blank-name-refused", [](World& w) { w.admit(1); }, {{Act::SendTcp, 0, 0}, {Act::ExpectTcp, 0, 1}}},
    {"lobby-created",
     [](World& w) {
       w.admit(1);
       w.name(0, "alice");
     },
     {{Act::SendTcp, 0, 0, "join-lobby"}, {Act::ExpectTcp, 0, 0}}},
    {"lobby-joined",
     [](World& w) {
       aliceAndBob(w);
       w.join(0, "lobby");
     },
     {{Act::SendTcp, 1, 0, "join-lobby"}, {Act::ExpectTcp, 0, 0, "member-update"}, {Act::ExpectTcp, 1, 0}}},
    {"leave",
     [](World& w) {
       w.admit(1);
       w.name(0, "alice");
       w.join(0, "lobby");
     },
     {{Act::SendTcp, 0, 0}, {Act::ExpectTcp, 0, 1}}},
    {"member-left",
     [](World& w) {
       aliceAndBob(w);
       w.join(0, "lobby");
       w.join(1, "lobby");
     },
     {{Act::SendTcp, 1, 0, "leave"}, {Act::ExpectTcp, 0, 0}, {Act::ExpectTcp, 1, 1, "leave"}}},
    {"channel-list-answer",
     [](World& w) {
       aliceAndBob(w);
       w.admit(3);
       w.join(0, "lobby");
       w.join(1, "lobby");
       w.join(0, "quiz");
     },
     {{Act::SendTcp, 2, 0, "channel-list"}, {Act::ExpectTcp, 2, 0}}},
    {"channel-list-empty",
     [](World& w) { w.admit(1); },
     {{Act::SendTcp, 0, 0, "channel-list"}, {Act::ExpectTcp, 0, 0}}},
    {"channel-message", fiveAndNineInChannel3, {{Act::SendTcp, 5, 0}, {Act::ExpectTcp, 0, 1}, {Act::ExpectTcp, 9, 1}}},
    {"channel-message-long-headers",
     fiveAndNineInChannel3,
     {{Act::SendTcp, 5, 0},
      {Act::ExpectTcp, 0, 2},
      {Act::ExpectTcp, 9, 2},
      {Act::SendTcp, 5, 1},
      {Act::ExpectTcp, 0, 2},
      {Act::ExpectTcp, 9, 2}}},
    {"peer-message", fiveAndNineInChannel3, {{Act::SendTcp, 5, 0}, {Act::ExpectTcp, 9, 1}}},
    {"keep-alive", [](World& w) { w.admit(1); }, {{Act::SendTcp, 0, 0}, {Act::Tick}, {Act::ExpectTcp, 0, 1}}},
    {"udp-registration", [](World& w) { w.admit(6); }, {{Act::SendUdp, 5, 0}, {Act::ExpectUdp, 5, 1}}},
    {"channel-datagram",
     [](World& w) {
       fiveAndNineInChannel3(w);
       w.registerUdp(5);
       w.registerUdp(9);
     },
     {{Act::SendUdp, 5, 0}, {Act::ExpectUdp, 9, 1}}},
    {"peer-datagram",
     [](World& w) {
       fiveAndNineInChannel3(w);
       w.registerUdp(5);
       w.registerUdp(9);
     },
     {{Act::SendUdp, 5, 0}, {Act::ExpectUdp, 9, 1}}},
    {"r4-new-session",
     [](World&) {},
     {{Act::SendTcp, -1, 0, "r4-opening"}, {Act::SendTcp, -1, 1, "r4-opening"}, {Act::ExpectTcp, -1, 0}}},
    {"r4-taken-back",
     [](World& w) {
       w.admit4();
       w.admit(2);
       w.name(0, "alice");
       w.name(1, "bob");
       w.join(0, "lobby");
       w.join(1, "lobby");
     },
     {{Act::SendOpening4, -1, 0}, {Act::ExpectTcp, -1, 0}, {Act::ExpectTcp, -1, 1}}},
    {"r4-no-such-session",
     [](World&) {},
     {{Act::SendOpening4, -1, -1}, {Act::ExpectTcp, -1, 0}, {Act::ExpectTcp, -1, 1}, {Act::ExpectClosed, -1}}},
    {"r4-goodbye",
     [](World& w) { w.admit4(); },
     {{Act::SendTcp, 0, 0}, {Act::ExpectTcp, 0, 1}, {Act::ExpectClosed, 0}}},
    {"r4-acknowledged-session",
     [](World&) {},
     {{Act::SendTcp, -1, 0, "r4-acknowledged-opening"},
      {Act::SendTcp, -1, 1, "r4-acknowledged-opening"},
      {Act::ExpectTcp, -1, 0}}},
    {"r4-acknowledged-heartbeat",
     [](World& w) {
       w.admit4(true);
       w.name(0, "alice");
     },
     {{Act::Tick}, {Act::ExpectTcp, 0, 0}, {Act::SendTcp, 0, 1}}},
    {"r4-udp-registration",
     [](World& w) {
       w.admit(5);
       w.admit4();
     },
     {{Act::SendUdp, 5, 0}, {Act::ExpectUdp, 5, 1}}},
};

void PrintTo(const Example& example, std::ostream* out) { *out << example.name; }

// The blocks an example reads: its own and those its steps borrow.
std::set<std::string> blocksOf(const Example& example) {
  std::set<std::string> names{example.name};
  for (const Step& step : example.steps)
    if (step.from != nullptr)
      names.insert(step.from);
  return names;
}

class DocBytes : public ::testing::TestWithParam<Example> {};

TEST_P(DocBytes, TheServerReadsAndWritesTheDocumentedBytes) {
  const Example& example = GetParam();
  const auto blocks = fencedBlocks(readDocument());
  std::map<std::string, const Block*> used;
  for (const std::string& name : blocksOf(example)) {
    ASSERT_EQ(blocks.count("hex " + name), 1u) << "one block ```hex " << name << " in the document";
    const Block& block = blocks.find("hex " + name)->second;
    ASSERT_EQ(block.error, "") << name;
    used[name] = &block;
  }
  World world;
  example.setup(world);
  if (::testing::Test::HasFatalFailure())
    return;

  int index = 0;
  for (const Step& step : example.steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    if (step.act == Act::Tick) {
      world.server.advance(std::chrono::seconds(3));  // one heartbeat interval
      continue;
    }
    if (step.act == Act::ExpectClosed) {
      EXPECT_TRUE(world.tcp(step.peer).closedByServer());
      continue;
    }
    if (step.act == Act::SendOpening4) {
      world.tcp(step.peer).send(World::opening4(step.line >= 0 ? world.keys[step.line] : Bytes(16, 0x11)));
      continue;
    }
    const Block& block = *used[step.from != nullptr ? step.from : example.name];
    ASSERT_LT(static_cast<std::size_t>(step.line), block.lines.size()) << "the block has fewer lines";
    const std::vector<bool>& keyBytes = block.keyBytes[step.line];
    // A line sent fills its ".." with the sender's session key; a line expected takes any byte there.
    Bytes bytes = block.lines[step.line];
    auto fillKey = [&](int peer) {
      for (std::size_t at = 0, next = 0; at < bytes.size(); ++at)
        if (keyBytes[at] && next < world.keys[peer].size())
          bytes[at] = world.keys[peer][next++];
    };
    auto masked = [&](Bytes got) {
      for (std::size_t at = 0; at < got.size() && at < keyBytes.size(); ++at)
        if (keyBytes[at])
          got[at] = 0;
      return got;
    };
    switch (step.act) {
    case Act::SendTcp:
      fillKey(step.peer);
      world.tcp(step.peer).send(bytes);
      break;
    case Act::ExpectTcp:
      EXPECT_EQ(hex(masked(world.tcp(step.peer).receiveBytes(bytes.size()))), hex(bytes)) << "at peer " << step.peer;
      break;
    case Act::SendUdp:
      fillKey(step.peer);
      if (!world.udp[step.peer])
        world.udp[step.peer] = std::make_unique<UdpClient>();
      world.udp[step.peer]->sendTo(world.server.port(), bytes);
      break;
    case Act::ExpectUdp: {
      const auto datagram = world.udp[step.peer]->receive();
      ASSERT_TRUE(datagram) << "no datagram at peer " << step.peer;
      EXPECT_EQ(hex(masked(*datagram)), hex(bytes)) << "at peer " << step.peer;
      break;
    }
    default:
      break;
    }
  }
  // Nothing beyond what the example shows is waiting on the TCP connections it read from.
  for (const Step& step : example.steps) {
    if (step.act == Act::ExpectTcp) {
      EXPECT_EQ(world.tcp(step.peer).unreadBytes(), 0u) << "at peer " << step.peer;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, DocBytes, ::testing::ValuesIn(examples), [](const auto& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (c == '-')
      c = '_';
  return name;
});

// A block with bytes that no example replays fails here, so a new example cannot go unchecked.
TEST(DocBytesCoverage, EveryExampleBlockIsReplayed) {
  std::set<std::string> replayed;
  for (const Example& example : examples)
    for (const std::string& name : blocksOf(example))
      replayed.insert("hex " + name);
  const auto blocks = fencedBlocks(readDocument());
  ASSERT_FALSE(blocks.empty()) << "cannot read " << OSTAVIN_PROTOCOL_DOC;
  std::size_t checked = 0;
  for (const auto& [info, block] : blocks) {
    if (info.starts_with("cpp"))
      continue;  // the example program, built and run by its own test
    EXPECT_TRUE(replayed.contains(info)) << "no replay for the block ```" << info;
    ++checked;
  }
  EXPECT_EQ(checked, replayed.size()) << "every replayed block is in the document once";
}

// The framing table, "| payload size | header |" with rows like "| 300 | `T FE 2C 01` |": the
// headers the server writes for relayed channel messages of those sizes.
TEST(DocBytesFraming, RelayedMessagesCarryTheDocumentedHeaders) {
  const std::string document = readDocument();
  const std::size_t table = document.find("| payload size | header |");
  ASSERT_NE(table, std::string::npos) << "the framing table is in the document";
  std::istringstream lines(document.substr(table));
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);  // the |---| row
  World world;
  world.admit(2);
  world.name(0, "a");
  world.name(1, "b");
  world.join(0, "c");
  world.join(1, "c");
  int unwritten = 0;  // rows with a size the server never writes
  while (std::getline(lines, line) && line.starts_with("| ")) {
    SCOPED_TRACE(line);
    const std::size_t tick = line.find("`T ");
    const std::size_t close = line.find('`', tick + 1);
    ASSERT_TRUE(tick != std::string::npos && close != std::string::npos) << "a row `T ..`";
    const std::size_t size = std::stoul(line.substr(2));
    Bytes header{0x20};
    ASSERT_TRUE(parseHex(std::string_view(line).substr(tick + 3, close - tick - 3), header));
    // A relayed channel message is at least 5 bytes, and the server writes at most 65534.
    if (size < 5 || size > 65534) {
      ++unwritten;
      continue;
    }
    world.peers[0].sendMessage(0x20, bytes({0}) + u16(0) + repeat(0x55, size - 5));
    EXPECT_EQ(hex(world.peers[1].receiveBytes(header.size())), hex(header));
    EXPECT_EQ(world.peers[1].receiveBytes(size).size(), size);
  }
  EXPECT_EQ(unwritten, 3) << "only the rows for 0, 65535 and 70000 go unreplayed";
}

}  // namespace
}  // namespace ostavin::test
