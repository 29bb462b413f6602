#pragma once
// The server as the supervisor's child: started with NOTIFY_SOCKET naming the supervisor's own
// notify socket, as a service manager would start it, and waited for. It dies with the supervisor
// (PR_SET_PDEATHSIG): a supervisor killed outright must not leave a server behind that nobody
// watches. Its log can come through a pipe, named to it as the journal's stream, so that its lines
// come with their priority and without colours (ServerLog.h).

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
  // child gets the signal mask and dispositions of a fresh process, whatever ours are. With
  // `logPipe`, its standard output is a pipe that logOutput() reads, and JOURNAL_STREAM names it.
  bool start(const std::vector<std::string>& command, std::chrono::microseconds watchdog, bool logPipe,
             std::string& error);

  pid_t pid() const { return pid_; }
  // The reading end of the server's standard output (non-blocking), or -1 without logPipe.
  int logOutput() const { return log_; }
  int notifySocket() const { return socket_; }
  const std::string& notifyName() const { return name_; }

  // The next datagram the server sent, or nothing when none waits. Datagrams from any other
  // process are dropped: anyone in the network namespace can reach an abstract socket.
  std::optional<std::string> receive();

private:
  int socket_ = -1;
  int log_ = -1;
  std::string name_;  // as NOTIFY_SOCKET names it: "@" and the abstract name
  pid_t pid_ = -1;
};

// The environment for the child: ours without what a service manager of ours meant for us, with
// `added` ("NAME=value") in its place; a name in `added` replaces ours.
std::vector<std::string> childEnvironment(char** environment, const std::vector<std::string>& added);

}  // namespace ostavin::supervise
