#include "ServerChild.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
    const auto named = [&](const std::string& entry) { return entry.starts_with(std::string(name) + "="); };
    if (name == "NOTIFY_SOCKET" || name == "WATCHDOG_USEC" || name == "WATCHDOG_PID" ||
        std::any_of(added.begin(), added.end(), named))
      continue;
    result.emplace_back(text);
  }
  result.insert(result.end(), added.begin(), added.end());
  return result;
}

ServerChild::~ServerChild() {
  if (socket_ >= 0)
    ::close(socket_);
  if (log_ >= 0)
    ::close(log_);
}

namespace {

// In the child, between fork and exec (posix_spawn cannot ask for the parent-death signal): only
// calls that are safe there. Reports exec's errno on `failed` (closed on exec, so the parent reads
// nothing when it worked).
[[noreturn]] void becomeServer(pid_t parent, int logWrite, int failed, char* const* argv, char* const* envp) {
  // Ended with its parent; a parent that is gone already (before the call) is caught by the check.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent)
    ::_exit(127);
  struct sigaction fresh {};
  fresh.sa_handler = SIG_DFL;
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE})
    ::sigaction(signal, &fresh, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (logWrite >= 0 && ::dup2(logWrite, STDOUT_FILENO) < 0)
    ::_exit(127);
  ::execvpe(argv[0], argv, envp);
  const int error = errno;
  [[maybe_unused]] const ssize_t written = ::write(failed, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

bool ServerChild::start(const std::vector<std::string>& command, std::chrono::microseconds watchdog, bool logPipe,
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

  // The log's pipe, named as systemd names the journal's stream: the server then writes each line
  // as its priority and its text, which is all the supervisor needs to pass it on.
  int logEnds[2] = {-1, -1};
  std::vector<std::string> added = {"NOTIFY_SOCKET=" + name_, "WATCHDOG_USEC=" + std::to_string(watchdog.count())};
  if (logPipe) {
    struct stat status {};
    if (::pipe2(logEnds, O_CLOEXEC) != 0 || ::fstat(logEnds[1], &status) != 0) {
      error = std::string("log pipe: ") + std::strerror(errno);
      return false;
    }
    log_ = logEnds[0];
    ::fcntl(log_, F_SETFL, O_NONBLOCK);
    added.push_back("JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino));
  }
  const std::vector<std::string> environment = childEnvironment(environ, added);
  std::vector<char*> envp;
  for (const std::string& entry : environment)
    envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const std::string& word : command)
    argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  int failed[2];
  if (::pipe2(failed, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0)
    becomeServer(parent, logEnds[1], failed[1], argv.data(), envp.data());
  const int forkError = errno;
  ::close(failed[1]);
  if (logEnds[1] >= 0)
    ::close(logEnds[1]);
  int execError = 0;
  ssize_t got = -1;
  if (pid_ > 0)
    while ((got = ::read(failed[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
    }
  ::close(failed[0]);
  if (pid_ < 0 || got == sizeof execError) {
    error = command[0] + ": " + std::strerror(pid_ < 0 ? forkError : execError);
    if (pid_ > 0)
      ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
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
