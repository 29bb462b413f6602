#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include <sys/socket.h>
#include <sys/un.h>

namespace ostavin {

// What the server counts, sent beside each status line for a supervisor in systemd's place
// (ostavin-supervise) to pass on, one assignment a line: X_OSTAVIN_PEERS=3 and so on. systemd
// ignores assignments it does not know; the X_ prefix keeps clear of any it may learn later.
struct ServiceFigures {
  std::uint64_t peers = 0;
  std::uint64_t channels = 0;
  std::uint64_t messagesIn = 0;  // totals since the start, never reset
  std::uint64_t messagesOut = 0;
  std::uint64_t slowReceiversDropped = 0;
};

// Talks to the service manager that started the server, over the datagram socket it names in
// NOTIFY_SOCKET; does nothing at all when the server was not started that way. Sends never wait:
// a service manager that falls behind loses a status line, the loop loses nothing.
class ServiceNotify {
public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID once, then unsets them, so that no
  // program started from the server takes them for its own.
  static ServiceNotify fromEnvironment();

  ServiceNotify() = default;  // inactive
  ~ServiceNotify();
  ServiceNotify(ServiceNotify&& other) noexcept;
  ServiceNotify& operator=(ServiceNotify&& other) noexcept;
  ServiceNotify(const ServiceNotify&) = delete;
  ServiceNotify& operator=(const ServiceNotify&) = delete;

  bool active() const { return socket_ >= 0; }

  void ready();  // "READY=1": listening, the start-up is over
  // "STATUS=...", one line (newlines become spaces), then the figures, in one datagram.
  void status(std::string_view line, const ServiceFigures& figures);
  void watchdog();  // "WATCHDOG=1": the loop is alive
  void stopping();  // "STOPPING=1": shutting down on request

  // How often to call watchdog(): half the service manager's limit, so one late pass is no
  // restart; zero when it keeps no watchdog for this process.
  std::chrono::milliseconds watchdogInterval() const { return watchdogInterval_; }

  // The longest status text sent; longer lines are cut, as the status is a glance, not a log.
  static constexpr std::size_t maxStatusLength = 200;

private:
  void send(const char* message, std::size_t length);

  int socket_ = -1;
  sockaddr_un address_{};
  socklen_t addressLength_ = 0;
  std::chrono::milliseconds watchdogInterval_{0};
};

}  // namespace ostavin
