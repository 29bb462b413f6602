#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ChannelOf.h"
#include "server/Process.h"
#include "server/Server.h"

namespace ostavin::test {
namespace {

TEST(LogOutput, ServerGoesOnAfterTheLogReaderHasGone) {
  TestServer server;
  server.closeLog();
  // Every step logs a line that nobody can read any more.
  for (const char* name : {"ann", "bob", "cat"}) {
    TestClient client = TestClient::named(server.port(), name);
    EXPECT_TRUE(respondsWith(client, setNameRequest(std::string(name) + "2"), nameDone(std::string(name) + "2")));
    EXPECT_TRUE(client.request(joinRequest("room"))) << name;
  }
  TestClient late = TestClient::admitted(server.port());
  EXPECT_TRUE(respondsWith(late, setNameRequest("dan"), nameDone("dan")));
}

// Flood names are numbered and long, so that the log outgrows the pipe and the queue quickly.
std::string floodName(int number) {
  std::string name = "n" + std::to_string(number) + "-";
  name.resize(200, 'x');
  return name;
}

::testing::AssertionResult namesAnswered(TestClient& client, int first, int count) {
  Bytes requests;
  for (int number = first; number < first + count; ++number)
    requests = requests + framed(0x00, setNameRequest(floodName(number)));
  client.send(requests);
  for (int number = first; number < first + count; ++number)
    if (::testing::AssertionResult answered = receives(client, 0x00, nameDone(floodName(number))); !answered)
      return answered << " (name " << number << ")";
  return ::testing::AssertionSuccess();
}

// The flood runs on the test clock: time moves on between batches, so that the flooder's request
// budget and the log's line budget refill and every line is offered to the unread pipe.
TEST(LogOutput, UnreadLogNeverStopsTheRelayAndDropsOnlyWholeCountedLines) {
  ChannelOf room({"ann", "bob"}, {}, "room", TestClock{});
  TestClient flood = TestClient::admitted(room.server.port());
  ASSERT_TRUE(room.server.expectLog(LogColor::LightYellow, "2 | Peer connected from 127.0.0.1"));

  // From here the test reads nothing of the log until the flood is over: the pipe fills, then
  // the server's queue, then lines are dropped. Requests and relays go on all along.
  const int floodSize = 3000;
  for (int first = 0; first < floodSize; first += 100) {
    for (TestClient* client : {&room[0], &room[1], &flood})
      client->keepAlive();
    room.server.advance(std::chrono::seconds(5));
    ASSERT_TRUE(namesAnswered(flood, first, 100));
    room[0].sendMessage(0x2A, bytes({7}) + u16(0) + text("ping"));
    ASSERT_TRUE(receives(room[1], 0x2A, bytes({7}) + u16(0) + u16(0) + text("ping"))) << "after name " << first;
  }

  std::vector<LogLine> lines;
  while (std::optional<LogLine> line = room.server.nextLog(300))
    lines.push_back(*line);
  ASSERT_FALSE(lines.empty());
  // Every name change that was written, in order and whole, then one line that counts the rest.
  const std::size_t written = lines.size() - 1;
  for (std::size_t number = 0; number < written; ++number) {
    std::string previous = number == 0 ? "" : floodName(static_cast<int>(number) - 1);
    EXPECT_EQ(lines[number].color, LogColor::Yellow) << lines[number].raw;
    ASSERT_EQ(lines[number].text, "2 | Peer " + previous + " set name to " + floodName(static_cast<int>(number)));
  }
  EXPECT_LT(written, std::size_t{floodSize}) << "the flood must have outgrown the queue";
  EXPECT_EQ(lines.back().color, LogColor::White);
  EXPECT_EQ(lines.back().text,
            "Log: " + std::to_string(floodSize - written) + " lines dropped while standard output was blocked");

  // The log is back to normal: the next line comes at once.
  EXPECT_TRUE(respondsWith(flood, setNameRequest("calm"), nameDone("calm")));
  EXPECT_TRUE(room.server.expectLog(LogColor::Yellow, "2 | Peer " + floodName(floodSize - 1) + " set name to calm"));
}

// A server whose standard output is a stand-in of the journal's stream: it finds the stream named
// in JOURNAL_STREAM, as under systemd. Its clock is a test clock.
class ServerOnTheJournal {
public:
  explicit ServerOnTheJournal(std::uint16_t port) {
    void* shared =
        ::mmap(nullptr, sizeof(std::atomic<std::uint32_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    advanced = new (shared) std::atomic<std::uint32_t>(0);
    process = ChildProcess::fork([this, port] {
      struct stat output {};
      ::fstat(STDOUT_FILENO, &output);
      const std::string named = std::to_string(output.st_dev) + ":" + std::to_string(output.st_ino);
      ::setenv("JOURNAL_STREAM", named.c_str(), 1);
      auto* server = new Server(Settings{}, ostavin::Clock::manual(*advanced));
      runServer(*server, port);
    });
  }
  ~ServerOnTheJournal() {
    process.kill();
    ::munmap(advanced, sizeof *advanced);
  }

  // The next line as written, without its newline; nothing when none comes in time.
  std::optional<std::string> nextLine(int timeoutMs = 2000) {
    for (;;) {
      const std::size_t newline = buffer.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer.substr(0, newline);
        buffer.erase(0, newline + 1);
        return line;
      }
      if (!process.readSome(buffer, timeoutMs))
        return std::nullopt;
    }
  }
  void advance(std::chrono::milliseconds time) { advanced->fetch_add(static_cast<std::uint32_t>(time.count())); }

private:
  std::atomic<std::uint32_t>* advanced = nullptr;
  ChildProcess process;
  std::string buffer;
};

// What `journalctl` reads: each line starts with its priority, and no byte below 0x20 but the
// newline reaches it, whatever names the clients choose.
::testing::AssertionResult journalLine(const std::optional<std::string>& line, const std::string& expected) {
  if (!line)
    return ::testing::AssertionFailure() << "no line; expected " << expected;
  if (line->size() < 3 || (*line)[0] != '<' || (*line)[1] < '3' || (*line)[1] > '7' || (*line)[2] != '>')
    return ::testing::AssertionFailure() << "no priority: " << ::testing::PrintToString(*line);
  for (char c : *line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return ::testing::AssertionFailure() << "a control byte: " << ::testing::PrintToString(*line);
  if (expected.back() == '*' ? line->rfind(expected.substr(0, expected.size() - 1), 0) != 0 : *line != expected)
    return ::testing::AssertionFailure() << ::testing::PrintToString(*line) << " instead of " << expected;
  return ::testing::AssertionSuccess();
}

TEST(LogOutput, OnTheJournalEachLineIsItsPriorityAndItsTextWithoutControlBytes) {
  const std::uint16_t port = freePort();
  ServerOnTheJournal server(port);
  ASSERT_TRUE(journalLine(server.nextLine(5000),
                          "<5>Ostavin server build 7 (Linux/ARMv6) started on port " + std::to_string(port)));
  const std::string channel = "lob\xc2\x9b"
                              "by";  // a C1 control in UTF-8
  const std::string shown = "lob\\xc2\\x9bby";
  std::optional<TestClient> ann, bob;
  const struct {
    std::function<void()> step;
    std::vector<std::string> lines;
  } steps[] = {
      {[&] { ann = TestClient::named(port, "\033[31mann\n"); },
       {"<6>0 | Peer connected from 127.0.0.1", "<6>0 | Peer  set name to \\x1b[31mann\\x0a"}},
      {[&] { ASSERT_TRUE(ann->request(joinRequest(channel))); },
       {"<6>Created channel " + shown, "<6>0 | Peer \\x1b[31mann\\x0a joined channel " + shown}},
      {[&] {
         bob = TestClient::named(port, "bob");
         ASSERT_TRUE(bob->request(joinRequest(channel)));
       },
       {"<6>1 | Peer connected from 127.0.0.1", "<6>1 | Peer  set name to bob", "<6>1 | bob joined channel " + shown}},
      {[&] { ASSERT_TRUE(bob->request(channelListRequest())); }, {"<7>1 | Peer bob requested channel list"}},
      {[&] { ann->sendMessage(0x00, {}); },  // a request too short to have a code: one entry
       {"<4>Error: Message too short for a request. ID: 0; Buffer address: *"}},
      {[&] { ASSERT_TRUE(bob->request(leaveRequest(0))); }, {"<6>1 | Peer bob left the channel " + shown}},
      // Ann quits as a client does: she reads what she was sent, then closes. Information.
      {[&] {
         ann->receiveBytes(1 << 16, 200);  // all that came, so that the close is not a reset
         ann->closeNow();
       },
       {"<6>0 | Peer \\x1b[31mann\\x0a disconnected", "<6>Channel " + shown + " destroyed"}},
      // A connection that is reset: the link broke, which is a warning.
      {[&] {
         TestClient carl = TestClient::named(port, "carl");
         const linger reset{1, 0};
         ::setsockopt(carl.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
       },
       {"<6>0 | Peer connected from 127.0.0.1", "<6>0 | Peer  set name to carl", "<4>0 | Peer carl disconnected"}},
  };
  for (const auto& step : steps) {
    step.step();
    for (const std::string& line : step.lines)
      ASSERT_TRUE(journalLine(server.nextLine(), line));
  }
  // Bob sends no keep-alive: past the silence limit he is timed out. The clock moves a heartbeat
  // period at a time, each check done (Bob's heartbeat) before the next, as the loop would see it.
  for (int check = 0; check < 2; ++check) {
    server.advance(std::chrono::milliseconds(3000));
    std::optional<Message> heartbeat = bob->receive();
    ASSERT_TRUE(heartbeat && heartbeat->type == 0xB0) << "check " << check;
  }
  server.advance(std::chrono::milliseconds(3000));
  EXPECT_TRUE(journalLine(server.nextLine(), "<4>Peer 1 timed out"));
  EXPECT_TRUE(journalLine(server.nextLine(), "<4>1 | Peer bob disconnected"));
}

TEST(LogOutput, OnTheJournalABindFailureIsAnError) {
  const std::uint16_t port = freePort();
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ServerOnTheJournal server(port);
  EXPECT_TRUE(
      journalLine(server.nextLine(5000), "<3>Failed to bind port " + std::to_string(port) + ". Server halted."));
  ::close(holder);
}

// A server started by hand from a shell of a service inherits JOURNAL_STREAM, but writes to a
// terminal or a pipe: the lines keep their time and colours, as the lines of the log's format.
TEST(LogOutput, JournalStreamNamingAnotherStreamChangesNothing) {
  int other[2];
  ASSERT_EQ(::pipe(other), 0);
  struct stat status {};
  ::fstat(other[1], &status);
  for (LogOutputKind output : {LogOutputKind::Pipe, LogOutputKind::Terminal}) {
    ::setenv("JOURNAL_STREAM", (std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino)).c_str(), 1);
    TestServer server({}, std::nullopt, output);
    ::unsetenv("JOURNAL_STREAM");
    ASSERT_TRUE(server.startupLine);
    EXPECT_EQ(server.startupLine->color, LogColor::LightRed) << server.startupLine->raw;
    TestClient::admitted(server.port());
    EXPECT_TRUE(server.expectLog(LogColor::LightYellow, "0 | Peer connected from 127.0.0.1"));
  }
  ::close(other[0]);
  ::close(other[1]);
}

// A terminal that is not read (output stopped with Ctrl-S, a remote session that stalls) holds up
// neither the relay nor anyone's keep-alives: lines wait in the log's queue, and what does not fit
// is counted.
TEST(LogOutput, ATerminalThatIsNotReadStopsNeitherTheRelayNorTheKeepAlives) {
  TestServer server({}, TestClock{}, LogOutputKind::Terminal);
  TestClient ann = TestClient::named(server.port(), "ann");
  TestClient bob = TestClient::named(server.port(), "bob");
  ASSERT_TRUE(ann.request(joinRequest("room")));
  ASSERT_TRUE(bob.request(joinRequest("room")));
  ASSERT_TRUE(ann.receiveSkippingHeartbeats()) << "MemberUpdate";
  TestClient flood = TestClient::named(server.port(), std::string(250, 'f'));
  server.logsWithin(100);

  // From here nobody reads the terminal. Each request logs a line of about 300 bytes: far more
  // than the terminal and the log's queue hold.
  Bytes lists;
  for (int i = 0; i < 1200; ++i)
    lists = lists + framed(0x00, channelListRequest());
  flood.send(lists);
  for (int second = 0; second < 10; ++second) {
    ann.sendMessage(0x2A, bytes({7}) + u16(0) + text("ping"));
    ASSERT_TRUE(receives(bob, 0x2A, bytes({7}) + u16(0) + u16(0) + text("ping"))) << "second " << second;
    for (TestClient* client : {&ann, &bob, &flood})
      client->keepAlive();
    server.advance(std::chrono::seconds(1));
  }

  std::vector<LogLine> lines;
  while (std::optional<LogLine> line = server.nextLog(500))
    lines.push_back(*line);
  ASSERT_FALSE(lines.empty());
  for (const LogLine& line : lines) {
    ASSERT_TRUE(line.color) << "a whole line: " << line.raw;
    EXPECT_EQ(line.text.find("timed out"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("disconnected"), std::string::npos) << line.text;
  }
}

}  // namespace
}  // namespace ostavin::test
