#pragma once
// Several clients polled together, each with the log of what it received, so that a test can
// wait for one client's events while the others keep reading and sending.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ostavin/Client.h"

namespace ostavin::client::test {

using namespace std::chrono_literals;

struct LoggedClient {
  Client client;
  std::vector<std::string> events;  // every event but heartbeats, described
  std::size_t read = 0;             // events already handed to the test
  int heartbeats = 0;               // heartbeats are counted, not logged: they come on their own clock
  bool serverReasons = false;       // Disconnected with the server's reason (describeEnd)
  bool logHeartbeats = false;       // heartbeats in the log too, where their place matters

  explicit LoggedClient(ClientSettings settings) : client(settings) {}
};

// The settings of a client that a test plays revision 3's bytes to.
inline ClientSettings revision3(ClientSettings settings = {}) {
  settings.revision = Revision::Three;
  return settings;
}

// The settings of a client that a test plays the 17-byte Connect form of revision 4 to (no
// acknowledgements, no replay), as servers from before the acknowledged stream speak it.
inline ClientSettings shortConnect(ClientSettings settings = {}) {
  settings.acknowledged = false;
  return settings;
}

// A clock the test moves by hand (ClientSettings::clock), so that time-outs, keep-alives and
// reconnection attempts come when the test says, never while it waits for a socket.
struct ManualClock {
  static std::chrono::steady_clock::time_point now() { return current; }
  static void advance(std::chrono::milliseconds by) { current += by; }
  static inline std::chrono::steady_clock::time_point current{std::chrono::hours(1)};
};

class ClientGroup {
public:
  LoggedClient& add(ClientSettings settings = {});

  // Connects a new client and, given a name, takes it; the test checks Connected and NameSet.
  LoggedClient& connect(std::uint16_t port, std::string_view name = {}, ClientSettings settings = {});

  // Polls every client once, waiting a little on their sockets first.
  void pollOnce();

  // Polls until `member` has `count` unread events (or `timeout`) and hands them over.
  std::vector<std::string> next(LoggedClient& member, std::size_t count, std::chrono::milliseconds timeout = 3s);

  // Polls for `duration` and hands over whatever `member` received meanwhile.
  std::vector<std::string> drain(LoggedClient& member, std::chrono::milliseconds duration = 150ms);

private:
  std::vector<std::unique_ptr<LoggedClient>> members_;
};

}  // namespace ostavin::client::test
