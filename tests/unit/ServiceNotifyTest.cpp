/*
 * Tests ServiceNotify against a fake service manager, a bound datagram socket whose name each test
 * puts in NOTIFY_SOCKET before calling fromEnvironment. The fixture clears NOTIFY_SOCKET,
 * WATCHDOG_USEC and WATCHDOG_PID before and after every test, because setenv lasts for the whole
 * process and fromEnvironment both reads and unsets them. The cases check the exact text of each
 * datagram at path and abstract addresses, inactivity on unusable names, how the watchdog interval
 * is derived, hand-over on move, and sends that never wait.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "net/ServiceNotify.h"

namespace ostavin {
namespace {

// A service manager's end of the notify socket: a bound datagram socket, in a temporary folder
// or in the abstract namespace.
class FakeServiceManager {
public:
  // An abstract name is spelled with a leading '@', as NOTIFY_SOCKET writes it; a path name is a
  // real socket file inside a fresh temporary folder.
  explicit FakeServiceManager(bool abstract) {
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = 0;
    if (abstract) {
      name_ = "@ostavin-notify-test-" + std::to_string(::getpid());
      // The '@' is skipped: sun_path[0] stays zero from address{}, which marks the abstract
      // namespace, and the length counts exactly the name's bytes with no terminator, since every
      // byte of an abstract name is significant.
      std::memcpy(address.sun_path + 1, name_.data() + 1, name_.size() - 1);
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    } else {
      // mkdtemp fills in the template in place; if it fails, folder_ stays empty and the
      // destructor then removes nothing.
      char folder[] = "/tmp/ostavin-notify-XXXXXX";
      folder_ = ::mkdtemp(folder) ? folder : "";
      name_ = folder_ + "/notify";
      std::memcpy(address.sun_path, name_.c_str(), name_.size() + 1);
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + 1);
    }
    // Tests assert on bound() before using the name, so a failed bind stops the test instead of
    // leaving every later receive empty.
    bound_ = ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }
  ~FakeServiceManager() {
    ::close(socket_);
    // Only a path socket leaves a file to unlink; an abstract name goes away with the socket.
    if (!folder_.empty()) {
      ::unlink(name_.c_str());
      ::rmdir(folder_.c_str());
    }
  }

  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }

  // The next datagram, or "" when none comes within a short wait.
  std::string receive(int waitMs = 2000) {
    pollfd ready{socket_, POLLIN, 0};
    // A timeout or a poll error returns "", which no expected message equals, so a datagram that
    // never arrives fails the comparison.
    if (::poll(&ready, 1, waitMs) != 1)
      return "";
    char data[512];
    const ssize_t size = ::recv(socket_, data, sizeof data, 0);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : "";
  }

private:
  int socket_ = -1;
  bool bound_ = false;
  std::string folder_;
  std::string name_;
};

class ServiceNotifyTest : public ::testing::Test {
protected:
  void SetUp() override { clearEnvironment(); }
  void TearDown() override { clearEnvironment(); }
  static void clearEnvironment() {
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"})
      ::unsetenv(name);
  }
  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
};

struct Message {
  const char* what;
  std::function<void(ServiceNotify&)> send;
  std::string expected;
};

// The five figures map in order to PEERS, CHANNELS, MESSAGES_IN, MESSAGES_OUT and
// SLOW_RECEIVERS_DROPPED, as someFiguresText shows.
const ServiceFigures someFigures{3, 1, 120, 240, 2};
const std::string someFiguresText = "\nX_OSTAVIN_PEERS=3\nX_OSTAVIN_CHANNELS=1\nX_OSTAVIN_MESSAGES_IN=120"
                                    "\nX_OSTAVIN_MESSAGES_OUT=240\nX_OSTAVIN_SLOW_RECEIVERS_DROPPED=2";
// All bits set gives the largest uint64_t, 20 decimal digits, so the longest figure must still
// arrive whole even when the status text is cut.
constexpr std::uint64_t most = ~std::uint64_t{0};
const std::string mostText = std::to_string(most);

// Each entry pairs a call with the exact datagram expected. In the newline case every '\n' and
// '\r' becomes a space, so "a\nREADY=1\r\n" becomes "a READY=1  " and cannot form a READY=1 line
// of its own.
const Message messages[] = {
    {"ready", [](ServiceNotify& n) { n.ready(); }, "READY=1"},
    {"watchdog", [](ServiceNotify& n) { n.watchdog(); }, "WATCHDOG=1"},
    {"status", [](ServiceNotify& n) { n.status("3 peers, 1 channel", someFigures); },
     "STATUS=3 peers, 1 channel" + someFiguresText},
    {"status with newlines", [](ServiceNotify& n) { n.status("a\nREADY=1\r\n", someFigures); },
     "STATUS=a READY=1  " + someFiguresText},
    {"empty status", [](ServiceNotify& n) { n.status("", ServiceFigures{}); },
     "STATUS=\nX_OSTAVIN_PEERS=0\nX_OSTAVIN_CHANNELS=0\nX_OSTAVIN_MESSAGES_IN=0\nX_OSTAVIN_MESSAGES_OUT=0"
     "\nX_OSTAVIN_SLOW_RECEIVERS_DROPPED=0"},
    {"long status, cut, and the largest figures whole",
     [](ServiceNotify& n) {
       // Of the 1000 characters, only maxStatusLength arrive; the figures that follow are never
       // trimmed.
       n.status(std::string(1000, 'x'), ServiceFigures{most, most, most, most, most});
     },
     "STATUS=" + std::string(ServiceNotify::maxStatusLength, 'x') + "\nX_OSTAVIN_PEERS=" + mostText +
         "\nX_OSTAVIN_CHANNELS=" + mostText + "\nX_OSTAVIN_MESSAGES_IN=" + mostText +
         "\nX_OSTAVIN_MESSAGES_OUT=" + mostText + "\nX_OSTAVIN_SLOW_RECEIVERS_DROPPED=" + mostText},
};

TEST_F(ServiceNotifyTest, EachMessageArrivesAsOneDatagramAtPathAndAbstractSockets) {
  for (bool abstract : {false, true}) {
    FakeServiceManager manager(abstract);
    ASSERT_TRUE(manager.bound()) << manager.name();
    set("NOTIFY_SOCKET", manager.name());
    ServiceNotify notify = ServiceNotify::fromEnvironment();
    ASSERT_TRUE(notify.active()) << manager.name();
    for (const Message& message : messages) {
      message.send(notify);
      EXPECT_EQ(manager.receive(), message.expected) << message.what << " to " << manager.name();
    }
  }
}

// The second fromEnvironment finds nothing because the first unset the variables, so only one
// notifier can ever be active.
TEST_F(ServiceNotifyTest, ReadsTheEnvironmentOnceAndUnsetsIt) {
  FakeServiceManager manager(false);
  set("NOTIFY_SOCKET", manager.name());
  set("WATCHDOG_USEC", "15000000");
  set("WATCHDOG_PID", std::to_string(::getpid()));
  ServiceNotify notify = ServiceNotify::fromEnvironment();
  EXPECT_TRUE(notify.active());
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"})
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  EXPECT_FALSE(ServiceNotify::fromEnvironment().active());
}

TEST_F(ServiceNotifyTest, IsInactiveWithoutAUsableSocketName) {
  const struct {
    const char* what;
    std::optional<std::string> value;  // nullopt: unset
  } cases[] = {
      {"unset", std::nullopt},
      {"empty", ""},
      {"relative path", "notify.sock"},
      {"bare @", "@"},
      {"another address family", "vsock:2:1234"},
      {"path longer than a socket address", "/tmp/" + std::string(200, 'n')},
  };
  // WATCHDOG_USEC is valid in every case, yet the interval must stay 0: an inactive notifier never
  // reports a watchdog.
  for (const auto& c : cases) {
    clearEnvironment();
    if (c.value)
      set("NOTIFY_SOCKET", *c.value);
    set("WATCHDOG_USEC", "15000000");
    ServiceNotify notify = ServiceNotify::fromEnvironment();
    EXPECT_FALSE(notify.active()) << c.what;
    EXPECT_EQ(notify.watchdogInterval().count(), 0) << c.what;
    // Calls on an inactive notifier are harmless no-ops.
    notify.ready();
    notify.status("x", someFigures);
    notify.watchdog();
  }
  ServiceNotify inactive;
  EXPECT_FALSE(inactive.active());
}

// The interval is half of WATCHDOG_USEC: 15000000 µs is 15 s, half is 7500 ms. 1000 µs halves to
// 500 µs and is rounded up to 1 ms, not down to 0, which would disable pings. A WATCHDOG_PID
// naming another process, here the parent, gives 0.
TEST_F(ServiceNotifyTest, WatchdogIntervalIsHalfTheLimitForThisProcessOnly) {
  const std::string self = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());
  const struct {
    const char* what;
    const char* usec;  // nullptr: unset
    const std::string* pid;
    long long expectedMs;
  } cases[] = {
      {"15 s, no PID", "15000000", nullptr, 7500},
      {"15 s for this process", "15000000", &self, 7500},
      {"15 s for another process", "15000000", &parent, 0},
      {"a limit under 2 ms still pings", "1000", nullptr, 1},
      {"no watchdog", nullptr, nullptr, 0},
      {"zero", "0", nullptr, 0},
      {"not a number", "15s", nullptr, 0},
      {"negative", "-1", nullptr, 0},
  };
  FakeServiceManager manager(false);
  for (const auto& c : cases) {
    clearEnvironment();
    set("NOTIFY_SOCKET", manager.name());
    if (c.usec != nullptr)
      set("WATCHDOG_USEC", c.usec);
    if (c.pid != nullptr)
      set("WATCHDOG_PID", *c.pid);
    ServiceNotify notify = ServiceNotify::fromEnvironment();
    EXPECT_TRUE(notify.active()) << c.what;
    EXPECT_EQ(notify.watchdogInterval().count(), c.expectedMs) << c.what;
  }
}

// After a move, the source reports inactive with a 0 interval and sends nothing; the target keeps
// the socket, and 4000000 µs gives it 2000 ms.
TEST_F(ServiceNotifyTest, MovingHandsOverTheSocket) {
  FakeServiceManager manager(true);
  set("NOTIFY_SOCKET", manager.name());
  set("WATCHDOG_USEC", "4000000");
  ServiceNotify first = ServiceNotify::fromEnvironment();
  ServiceNotify second = std::move(first);
  EXPECT_FALSE(first.active());
  EXPECT_EQ(first.watchdogInterval().count(), 0);
  first.ready();  // sends nothing
  ASSERT_TRUE(second.active());
  EXPECT_EQ(second.watchdogInterval().count(), 2000);
  second.watchdog();
  EXPECT_EQ(manager.receive(), "WATCHDOG=1");

  ServiceNotify third;
  third = std::move(second);
  EXPECT_FALSE(second.active());
  third.ready();
  EXPECT_EQ(manager.receive(), "READY=1");
}

// Ten thousand sends outrun the unread queue, so sends that find it full must return rather than
// wait; the first datagram queued still arrives intact.
TEST_F(ServiceNotifyTest, NeverBlocksWhenTheServiceManagerFallsBehind) {
  FakeServiceManager manager(false);
  set("NOTIFY_SOCKET", manager.name());
  ServiceNotify notify = ServiceNotify::fromEnvironment();
  // Far more than a datagram socket's queue holds; with a blocking send this would hang here.
  for (int i = 0; i < 10000; ++i)
    notify.status("filling the queue of a service manager that does not read", someFigures);
  EXPECT_EQ(manager.receive(), "STATUS=filling the queue of a service manager that does not read" + someFiguresText);
}

}  // namespace
}  // namespace ostavin
