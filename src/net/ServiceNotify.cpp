#include "net/ServiceNotify.h"

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <unistd.h>

namespace ostavin {
namespace {

// A whole decimal number, or false for anything else (empty, signs, trailing bytes, overflow).
bool parseUnsigned(const char* text, unsigned long long& value) {
  if (text == nullptr || *text < '0' || *text > '9')
    return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 10);
  return errno == 0 && *end == '\0';
}

// The address that NOTIFY_SOCKET names: a file system path, or "@name" for an abstract socket.
// Anything else (a relative path, another address family) is not ours to guess at.
bool notifyAddress(const char* name, sockaddr_un& address, socklen_t& length) {
  const std::size_t size = name == nullptr ? 0 : std::strlen(name);
  if (size < 2 || (name[0] != '/' && name[0] != '@') || size >= sizeof address.sun_path)
    return false;
  address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name, size);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size);
  if (name[0] == '@')
    address.sun_path[0] = '\0';  // abstract: the name is the bytes after the NUL, no terminator
  else
    length += 1;  // a path is counted with its terminator
  return true;
}

std::chrono::milliseconds watchdogIntervalFrom(const char* usecText, const char* pidText) {
  unsigned long long usec = 0;
  if (!parseUnsigned(usecText, usec) || usec == 0)
    return std::chrono::milliseconds{0};
  // The watchdog may be meant for another process of the service (a wrapper that exec'd us keeps
  // the PID, a child does not).
  if (pidText != nullptr) {
    unsigned long long pid = 0;
    if (!parseUnsigned(pidText, pid) || pid != static_cast<unsigned long long>(getpid()))
      return std::chrono::milliseconds{0};
  }
  const unsigned long long halfMs = usec / 2000;
  return std::chrono::milliseconds{halfMs > 0 ? static_cast<long long>(halfMs) : 1};
}

}  // namespace

ServiceNotify ServiceNotify::fromEnvironment() {
  ServiceNotify notify;
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (notifyAddress(name, notify.address_, notify.addressLength_)) {
    notify.socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (notify.active())
      notify.watchdogInterval_ = watchdogIntervalFrom(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"));
  }
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  return notify;
}

ServiceNotify::~ServiceNotify() {
  if (socket_ >= 0)
    ::close(socket_);
}

ServiceNotify::ServiceNotify(ServiceNotify&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)), address_(other.address_), addressLength_(other.addressLength_),
      watchdogInterval_(std::exchange(other.watchdogInterval_, std::chrono::milliseconds{0})) {}

ServiceNotify& ServiceNotify::operator=(ServiceNotify&& other) noexcept {
  if (this != &other) {
    if (socket_ >= 0)
      ::close(socket_);
    socket_ = std::exchange(other.socket_, -1);
    address_ = other.address_;
    addressLength_ = other.addressLength_;
    watchdogInterval_ = std::exchange(other.watchdogInterval_, std::chrono::milliseconds{0});
  }
  return *this;
}

void ServiceNotify::ready() {
  static constexpr char message[] = "READY=1";
  send(message, sizeof message - 1);
}

void ServiceNotify::watchdog() {
  static constexpr char message[] = "WATCHDOG=1";
  send(message, sizeof message - 1);
}

void ServiceNotify::stopping() {
  static constexpr char message[] = "STOPPING=1";
  send(message, sizeof message - 1);
}

void ServiceNotify::status(std::string_view line, const ServiceFigures& figures) {
  if (!active())
    return;
  static constexpr char key[] = "STATUS=";
  constexpr std::size_t keyLength = sizeof key - 1;
  // The status line, then five assignments of a name and at most 20 digits each.
  char message[keyLength + maxStatusLength + 5 * 64];
  std::memcpy(message, key, keyLength);
  const std::size_t length = line.size() < maxStatusLength ? line.size() : maxStatusLength;
  for (std::size_t i = 0; i < length; ++i) {
    // A newline would start another assignment in the datagram: a status line could set READY.
    const char c = line[i];
    message[keyLength + i] = c == '\n' || c == '\r' ? ' ' : c;
  }
  std::size_t size = keyLength + length;
  const struct {
    const char* name;
    std::uint64_t value;
  } assignments[] = {
      {"\nX_OSTAVIN_PEERS=", figures.peers},
      {"\nX_OSTAVIN_CHANNELS=", figures.channels},
      {"\nX_OSTAVIN_MESSAGES_IN=", figures.messagesIn},
      {"\nX_OSTAVIN_MESSAGES_OUT=", figures.messagesOut},
      {"\nX_OSTAVIN_SLOW_RECEIVERS_DROPPED=", figures.slowReceiversDropped},
  };
  for (const auto& assignment : assignments) {
    const std::size_t nameLength = std::strlen(assignment.name);
    std::memcpy(message + size, assignment.name, nameLength);
    size += nameLength;
    const char* end = std::to_chars(message + size, message + sizeof message, assignment.value).ptr;
    size = static_cast<std::size_t>(end - message);
  }
  send(message, size);
}

void ServiceNotify::send(const char* message, std::size_t length) {
  if (!active())
    return;
  // Failures are dropped: the service manager gone or behind is no reason to stop serving.
  (void)::sendto(socket_, message, length, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address_),
                 addressLength_);
}

}  // namespace ostavin
