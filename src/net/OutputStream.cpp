#include "net/OutputStream.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostavin {

OutputStream::~OutputStream() {
  if (own >= 0)
    ::close(own);
}

bool OutputStream::neverBlock() {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0)
    return false;
  if (S_ISSOCK(status.st_mode)) {
    kind = Kind::Socket;
    return true;
  }
  if (!S_ISFIFO(status.st_mode) && !(S_ISCHR(status.st_mode) && ::isatty(descriptor)))
    return false;  // a file, or a device that never holds writes back (/dev/null)
  // The same pipe or terminal through a description of our own. Fails when the pipe has no reader
  // (nothing will ever read the lines) or /proc is missing: ordinary writes then.
  const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
  own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own < 0)
    return false;
  kind = Kind::OwnDescription;
  return true;
}

long OutputStream::writeSome(std::string_view bytes) {
  for (;;) {
    ssize_t written = kind == Kind::Socket ? ::send(descriptor, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                           : ::write(handle(), bytes.data(), bytes.size());
    if (written >= 0)
      return written;
    if (errno == EINTR)
      continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

void OutputStream::writeWhole(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return;  // nowhere to write it: the line is lost, the server goes on
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace ostavin
