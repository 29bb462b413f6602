#pragma once
// The server as the supervisor's child: started with NOTIFY_SOCKET naming the supervisor's own
// notify socket, as a service manager would start it, and waited for.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ostavin::supervise {

class ServerChild {
public:
  ServerChild() = default;
  ~ServerChild();
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  // Opens the notify socket and starts `command` (searched on the PATH when it has no '/') with
  // NOTIFY_SOCKET and WATCHDOG_USEC set for it; false with `error` set when either fails. The
  // child gets the signal mask and dispositions of a fresh process, whatever ours are.
  bool start(const std::vector<std::string>& command, std::chrono::microseconds watchdog, std::string& error);

  pid_t pid() const { return pid_; }
  int notifySocket() const { return socket_; }
  const std::string& notifyName() const { return name_; }

  // The next datagram the server sent, or nothing when none waits. Datagrams from any other
  // process are dropped: anyone in the network namespace can reach an abstract socket.
  std::optional<std::string> receive();

private:
  int socket_ = -1;
  std::string name_;  // as NOTIFY_SOCKET names it: "@" and the abstract name
  pid_t pid_ = -1;
};

// The environment for the child: ours without what a service manager of ours meant for us, with
// `added` ("NAME=value") in its place.
std::vector<std::string> childEnvironment(char** environment, const std::vector<std::string>& added);

}  // namespace ostavin::supervise
