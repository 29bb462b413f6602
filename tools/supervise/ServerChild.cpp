#include "ServerChild.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace ostavin::supervise {

namespace {
// The longest datagram taken: a status line and its figures are well under 1 KiB.
constexpr std::size_t maxDatagram = 4096;
}  // namespace

std::vector<std::string> childEnvironment(char** environment, const std::vector<std::string>& added) {
  std::vector<std::string> result;
  for (char** entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('='));
    if (name == "NOTIFY_SOCKET" || name == "WATCHDOG_USEC" || name == "WATCHDOG_PID")
      continue;
    result.emplace_back(text);
  }
  result.insert(result.end(), added.begin(), added.end());
  return result;
}

ServerChild::~ServerChild() {
  if (socket_ >= 0)
    ::close(socket_);
}

bool ServerChild::start(const std::vector<std::string>& command, std::chrono::microseconds watchdog,
                        std::string& error) {
  socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // An abstract name the kernel picks (autobind): unique, and nothing in the file system, which
  // may well be read-only in a container.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socklen_t length = sizeof(sa_family_t);
  const int on = 1;
  if (socket_ < 0 || ::bind(socket_, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::setsockopt(socket_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    error = std::string("notify socket: ") + std::strerror(errno);
    return false;
  }
  length = sizeof address;
  ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
  name_ = "@" + std::string(address.sun_path + 1, length - offsetof(sockaddr_un, sun_path) - 1);

  const std::vector<std::string> environment =
      childEnvironment(environ, {"NOTIFY_SOCKET=" + name_, "WATCHDOG_USEC=" + std::to_string(watchdog.count())});
  std::vector<char*> envp;
  for (const std::string& entry : environment)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const std::string& word : command)
    argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE})
    sigaddset(&defaults, signal);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int failure = ::posix_spawnp(&pid_, argv[0], nullptr, &attributes, argv.data(), envp.data());
  ::posix_spawnattr_destroy(&attributes);
  if (failure != 0) {
    error = command[0] + ": " + std::strerror(failure);
    return false;
  }
  return true;
}

std::optional<std::string> ServerChild::receive() {
  for (;;) {
    char data[maxDatagram];
    iovec part{data, sizeof data};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t size = ::recvmsg(socket_, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (size < 0)
      return std::nullopt;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    ucred sender{};
    if (header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS)
      std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
    if (sender.pid != pid_ || (message.msg_flags & MSG_TRUNC))
      continue;
    return std::string(data, static_cast<std::size_t>(size));
  }
}

}  // namespace ostavin::supervise
