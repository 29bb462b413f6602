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

  explicit LoggedClient(ClientSettings settings) : client(settings) {}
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
