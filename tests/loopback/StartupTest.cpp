#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TestClient.h"
#include "TestServer.h"

namespace ostavin::test {
namespace {

// Holds a port on every address, TCP or UDP, the way another program would.
class PortBlocker {
public:
  PortBlocker(int type, std::uint16_t port) {
    fd = ::socket(AF_INET, type, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    if (type == SOCK_STREAM)
      ::listen(fd, 1);
  }
  ~PortBlocker() { release(); }
  void release() {
    if (fd >= 0)
      ::close(fd);
    fd = -1;
  }

private:
  int fd = -1;
};

TEST(Startup, StartUpLineIsTheFirstLineInLightRed) {
  TestServer server;
  ASSERT_TRUE(server.startupLine);
  EXPECT_EQ(server.startupLine->color, LogColor::LightRed);
  EXPECT_EQ(server.startupLine->text,
            "Ostavin server build 7 (Linux/ARMv6) started on port " + std::to_string(server.port()));
  EXPECT_TRUE(server.logsNothing(300)) << "an idle server writes nothing";
}

TEST(Startup, PortTakenForUdpHaltsUntilACharacterThenRetriesBoth) {
  std::uint16_t port = freePort();
  PortBlocker udp(SOCK_DGRAM, port);
  TestServer server(port, {});
  const std::string failure = "Failed to bind port " + std::to_string(port) + ". Server halted.";
  ASSERT_TRUE(server.expectLog(LogColor::LightRed, failure));
  EXPECT_TRUE(server.logsNothing(400)) << "halted until input arrives";

  server.writeStdin("x");  // still taken: the listen and the bind are both tried again and fail
  ASSERT_TRUE(server.expectLog(LogColor::LightRed, failure));
  udp.release();
  server.writeStdin("x");
  ASSERT_TRUE(server.expectLog(LogColor::LightRed,
                               "Ostavin server build 7 (Linux/ARMv6) started on port " + std::to_string(port)));
  TestClient::admitted(port);
}

TEST(Startup, AtEndOfInputRetriesOncePerSecondWithoutSpinning) {
  std::uint16_t port = freePort();
  PortBlocker tcp(SOCK_STREAM, port);
  TestServer server(port, {});
  server.closeStdin();
  std::vector<LogLine> lines = server.logsWithin(1500);
  EXPECT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), 3u) << "retries must not spin";
  tcp.release();
  EXPECT_TRUE(
      server.skipLogsUntil("Ostavin server build 7 (Linux/ARMv6) started on port " + std::to_string(port), 2500));
}

TEST(Startup, WithLogDisabledNothingAtAllIsWritten) {
  std::uint16_t port = freePort();
  PortBlocker tcp(SOCK_STREAM, port);
  TestServer server(port, Settings{.logEnabled = false});
  EXPECT_TRUE(server.logsNothing(300)) << "not even the bind failure line";
  tcp.release();
  server.closeStdin();
  ::usleep(1'200'000);
  TestClient client = TestClient::named(port, "quiet");
  client.closeNow();
  EXPECT_TRUE(server.logsNothing(300));
}

// Connections the server closed leave its side in TIME_WAIT for a minute; a server started again
// on the same port binds at once all the same.
TEST(Startup, ARestartedServerBindsAtOnceAfterItClosedConnections) {
  std::uint16_t port = 0;
  {
    TestServer first;
    port = first.port();
    for (int i = 0; i < 3; ++i) {
      TestClient client(port);
      client.send(bytes({0x01}));  // a wrong first byte: the server closes first
      EXPECT_TRUE(client.closedByServer());
    }
  }
  TestServer second(port, Settings{});
  std::optional<LogLine> line = second.nextLog(3000);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "Ostavin server build 7 (Linux/ARMv6) started on port " + std::to_string(port));
}

}  // namespace
}  // namespace ostavin::test
