// ostavin-cli --probe, as a readiness check runs it: exit status and its one line.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "CliProcess.h"
#include "TestServer.h"

namespace ostavin::cli {
namespace {

using test::CliProcess;

// A loopback port that accepts connections (the kernel does) but never answers.
class MuteListener {
public:
  // Binds port 0 on loopback so the kernel picks a free port, then reads the chosen port back with
  // getsockname; listen lets the kernel complete the handshake of up to a small backlog of
  // connections that nothing ever accepts or answers.
  MuteListener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // SOCK_CLOEXEC keeps this socket from being inherited by the probe processes the test execs.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    // sin_port is in network byte order.
    port_ = ntohs(address.sin_port);
  }
  ~MuteListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The probe is run against five targets: an admitting server, a full one, a closed port, a mute
// listener and an unresolvable host; only the first may exit 0.
TEST(CliProbe, ExitsZeroOnlyWhenTheServerAdmitsTheProbe) {
  ostavin::test::TestServer server;
  // With maxPeers of 0 the server turns down every handshake, which the probe reports as "Server
  // is full".
  ostavin::test::TestServer full(ostavin::Settings{.maxPeers = 0});
  MuteListener mute;
  // A port that nothing listens on, so connecting to it is refused.
  const std::uint16_t closed = ostavin::test::freePort();
  struct Case {
    const char* name;
    std::string host;
    std::uint16_t port;
    int status;
    std::string line;  // the start of the one line printed
  };
  // Only the start of each line is compared: the ready line goes on to describe the server, and
  // the mute case ends with a reason the test leaves open.
  const Case cases[] = {
      {"a server", "127.0.0.1", server.port(), 0,
       "ready: 127.0.0.1:" + std::to_string(server.port()) + " admitted this probe as peer 0 (Ostavin server"},
      {"a full server", "127.0.0.1", full.port(), 1,
       "not ready: 127.0.0.1:" + std::to_string(full.port()) + " refused the handshake: Server is full\n"},
      {"nothing on the port", "127.0.0.1", closed, 1,
       "not ready: 127.0.0.1:" + std::to_string(closed) + ": connection refused\n"},
      {"a listener that never answers", "127.0.0.1", mute.port(), 1,
       "not ready: 127.0.0.1:" + std::to_string(mute.port()) + ": "},
      {"a host that does not resolve", "no-such-host.invalid", 6123, 1,
       "not ready: no-such-host.invalid:6123: unknown host\n"},
  };
  for (const Case& c : cases) {
    CliProcess probe({OSTAVIN_CLI_PATH, "--probe", c.host, std::to_string(c.port)});
    // The four-second wait also bounds the mute listener case, where the probe must give up on its
    // own.
    EXPECT_EQ(probe.waitForExit(std::chrono::seconds(4)), c.status) << c.name << ": " << probe.output();
    // rfind with position 0 returns 0 only when the output starts with the expected line.
    EXPECT_EQ(probe.output().rfind(c.line, 0), 0u) << c.name << ": " << probe.output();
    // Exactly one newline: one line and nothing after it.
    EXPECT_EQ(std::count(probe.output().begin(), probe.output().end(), '\n'), 1) << c.name << ": " << probe.output();
  }
}

}  // namespace
}  // namespace ostavin::cli
