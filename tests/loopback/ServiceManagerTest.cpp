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

// What `systemctl status` would show: ready once listening, then every five seconds a line with
// the peers, channels, message rates and dropped slow receivers; watchdog pings at half its limit.
TEST(ServiceManager, HearsReadyThenAStatusLineAndWatchdogPings) {
  FakeServiceManager manager;
  std::optional<ChannelOf> room;
  {
    StartedByServiceManager started(manager, "4000000");  // a 4 s watchdog: pings every 2 s
    room.emplace(std::vector<std::string>{"ann", "bob", "cat"}, Settings{}, "room", TestClock{});
  }
  EXPECT_EQ(manager.next(), "READY=1");
  EXPECT_EQ(manager.next(), "STATUS=0 peers, 0 channels, 0 messages/s in, 0 messages/s out, 0 slow receivers dropped");
  for (int i = 0; i < 10; ++i)
    (*room)[0].sendMessage(0x20, bytes({1, 0, 0}) + text("hi"));  // relayed to two: 20 out
  EXPECT_TRUE(receives((*room)[2], 0x20, bytes({1, 0, 0, 0, 0}) + text("hi")));
  room->server.advance(std::chrono::milliseconds(2000));
  EXPECT_EQ(manager.nextStartingWith("WATCHDOG"), "WATCHDOG=1");
  room->server.advance(std::chrono::milliseconds(3000));
  // Over five seconds: the set-up's 6 requests and the 10 channel messages came in, 20 copies went out.
  EXPECT_EQ(manager.nextStartingWith("STATUS="),
            "STATUS=3 peers, 1 channel, 3 messages/s in, 4 messages/s out, 0 slow receivers dropped");
}

TEST(ServiceManager, NotStartedByOneNothingIsSent) {
  FakeServiceManager manager;
  TestServer server;  // no NOTIFY_SOCKET in its environment
  TestClient::admitted(server.port());
  EXPECT_FALSE(manager.next(200));
}

}  // namespace
}  // namespace ostavin::test
