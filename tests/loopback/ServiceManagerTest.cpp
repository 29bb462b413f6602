#include <chrono>
#include <cstdlib>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ChannelOf.h"

namespace ostavin::test {
namespace {

// What a service manager hears on its notify socket: a datagram socket bound to a path.
class FakeServiceManager {
public:
  FakeServiceManager() {
    path = "/tmp/ostavin-notify-" + std::to_string(::getpid());
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      ADD_FAILURE() << "cannot bind " << path;
  }
  ~FakeServiceManager() {
    ::close(fd);
    ::unlink(path.c_str());
  }

  // The next notification, or nothing within the wait.
  std::optional<std::string> next(int waitMs = 2000) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, waitMs) <= 0)
      return std::nullopt;
    char text[512];
    ssize_t count = ::recv(fd, text, sizeof text, 0);
    return count < 0 ? std::nullopt : std::optional<std::string>(std::string(text, static_cast<std::size_t>(count)));
  }

  // Notifications until one starts with `prefix`; the ones before it are dropped.
  std::optional<std::string> nextStartingWith(std::string_view prefix) {
    for (int seen = 0; seen < 20; ++seen) {
      std::optional<std::string> line = next();
      if (!line || line->rfind(prefix, 0) == 0)
        return line;
    }
    return std::nullopt;
  }

  std::string path;
  int fd = -1;
};

// The forked server inherits the variables a service manager sets, for the time of its start.
struct StartedByServiceManager {
  StartedByServiceManager(FakeServiceManager& manager, const char* watchdogMicroseconds) {
    ::setenv("NOTIFY_SOCKET", manager.path.c_str(), 1);
    ::setenv("WATCHDOG_USEC", watchdogMicroseconds, 1);
  }
  ~StartedByServiceManager() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
  }
};

// The figures a supervisor reads beside each status line: peers, channels, messages in and out
// since the start, slow receivers dropped.
std::string figures(int peers, int channels, int in, int out, int dropped) {
  return "\nX_OSTAVIN_PEERS=" + std::to_string(peers) + "\nX_OSTAVIN_CHANNELS=" + std::to_string(channels) +
         "\nX_OSTAVIN_MESSAGES_IN=" + std::to_string(in) + "\nX_OSTAVIN_MESSAGES_OUT=" + std::to_string(out) +
         "\nX_OSTAVIN_SLOW_RECEIVERS_DROPPED=" + std::to_string(dropped);
}

// What `systemctl status` would show: ready once listening, then a line with the peers, channels,
// message rates and dropped slow receivers every five seconds, or one second after the number of
// peers changed; watchdog pings at half its limit.
TEST(ServiceManager, HearsReadyThenStatusLinesAndWatchdogPings) {
  FakeServiceManager manager;
  std::optional<ChannelOf> room;
  Settings silentPeersStay;  // the clock runs past the time-out of peers that send no keep-alive
  silentPeersStay.heartbeatInterval = std::chrono::seconds(0);
  {
    StartedByServiceManager started(manager, "4000000");  // a 4 s watchdog: pings every 2 s
    room.emplace(std::vector<std::string>{"ann", "bob", "cat"}, silentPeersStay, "room", TestClock{});
  }
  EXPECT_EQ(manager.next(), "READY=1");
  EXPECT_EQ(manager.next(), "STATUS=0 peers, 0 channels, 0 messages/s in, 0 messages/s out, 0 slow receivers dropped" +
                                figures(0, 0, 0, 0, 0));
  for (int i = 0; i < 10; ++i)
    (*room)[0].sendMessage(0x20, bytes({1, 0, 0}) + text("hi"));  // relayed to two: 20 out
  // All ten handled before the clock moves: the counts below are taken when it does.
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(receives((*room)[2], 0x20, bytes({1, 0, 0, 0, 0}) + text("hi"))) << "message " << i;
  room->server.advance(std::chrono::milliseconds(2000));
  EXPECT_EQ(manager.next(), "WATCHDOG=1");
  // Three peers arrived since the first line, so the next comes after one second, not five. Over
  // these two seconds: the set-up's 6 requests and the 10 channel messages came in, 20 copies went out.
  EXPECT_EQ(manager.next(), "STATUS=3 peers, 1 channel, 8 messages/s in, 10 messages/s out, 0 slow receivers dropped" +
                                figures(3, 1, 16, 20, 0));

  room->members.pop_back();  // cat leaves
  ASSERT_TRUE(room->server.skipLogsUntil("2 | Peer cat disconnected"));
  room->server.advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(manager.next(200)) << "a second after the last line at the earliest";
  room->server.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(manager.next(), "STATUS=2 peers, 1 channel, 0 messages/s in, 0 messages/s out, 0 slow receivers dropped" +
                                figures(2, 1, 16, 20, 0));
  // With the peers unchanged, the next line waits the full five seconds; the watchdog keeps pinging.
  room->server.advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(manager.next(), "WATCHDOG=1");
  EXPECT_FALSE(manager.next(200));
  room->server.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(manager.nextStartingWith("STATUS="),
            "STATUS=2 peers, 1 channel, 0 messages/s in, 0 messages/s out, 0 slow receivers dropped" +
                figures(2, 1, 16, 20, 0));
}

TEST(ServiceManager, NotStartedByOneNothingIsSent) {
  FakeServiceManager manager;
  TestServer server;  // no NOTIFY_SOCKET in its environment
  TestClient::admitted(server.port());
  EXPECT_FALSE(manager.next(200));
}

}  // namespace
}  // namespace ostavin::test
