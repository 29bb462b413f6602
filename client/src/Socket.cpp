#include "Socket.h"

#include <cerrno>
#include <string>

#ifdef _WIN32
#include <mswsock.h>  // SIO_UDP_CONNRESET
#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace ostavin::client::socket {

namespace {

#ifdef _WIN32
// Winsock works only after WSAStartup. Once per process, on first use: the library has no
// initialisation call of its own to put it in. Never undone: WSACleanup while another part of
// the program still uses sockets would break them, and the system cleans up at exit.
bool started() {
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

// Winsock has error codes of its own (WSAGetLastError, not errno); the library compares errno
// values and reports them, so the ones it can meet are named as on POSIX. Others stay WSA codes
// (10000 and up), which no errno value is.
int errnoOf(int error) {
  switch (error) {
  case 0:
    return 0;
  case WSAEWOULDBLOCK:
    return EWOULDBLOCK;
  case WSAEINPROGRESS:
  case WSAEALREADY:
    return EINPROGRESS;
  case WSAEINTR:
    return EINTR;
  case WSAECONNRESET:
  case WSAENETRESET:
    return ECONNRESET;
  case WSAECONNABORTED:
    return ECONNABORTED;
  case WSAECONNREFUSED:
    return ECONNREFUSED;
  case WSAESHUTDOWN:  // sending after shutdown, EPIPE on POSIX
    return EPIPE;
  case WSAETIMEDOUT:
    return ETIMEDOUT;
  case WSAENOBUFS:
    return ENOBUFS;
  case WSAEMSGSIZE:
    return EMSGSIZE;
  case WSAENOTCONN:
    return ENOTCONN;
  case WSAENETDOWN:
    return ENETDOWN;
  case WSAENETUNREACH:
    return ENETUNREACH;
  case WSAEHOSTUNREACH:
    return EHOSTUNREACH;
  case WSAEADDRINUSE:
    return EADDRINUSE;
  case WSAEADDRNOTAVAIL:
    return EADDRNOTAVAIL;
  case WSAEACCES:
    return EACCES;
  case WSAEMFILE:
    return EMFILE;
  default:
    return error;
  }
}

SOCKET native(Handle handle) { return handle == none ? INVALID_SOCKET : static_cast<SOCKET>(handle); }

Handle open(int type, int protocol) {
  if (!started())
    return none;
  // Not inherited: as SOCK_CLOEXEC on POSIX, a program the game starts gets no copy.
  const SOCKET handle = WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (handle == INVALID_SOCKET)
    return none;
  // No SOCK_NONBLOCK flag at creation: ioctlsocket sets it.
  u_long on = 1;
  if (ioctlsocket(handle, FIONBIO, &on) != 0) {
    closesocket(handle);
    return none;
  }
  return static_cast<Handle>(handle);
}
#endif

}  // namespace

bool resolve(std::string_view host, std::uint16_t port, sockaddr_in& address) {
#ifdef _WIN32
  if (!started())  // getaddrinfo is a Winsock call too
    return false;
#endif
  addrinfo hints{};
  hints.ai_family = AF_INET;  // the server listens on IPv4
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(std::string(host).c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    return false;
  address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  address.sin_port = htons(port);
  freeaddrinfo(found);
  return true;
}

#ifdef _WIN32

Handle openStream() {
  const Handle handle = open(SOCK_STREAM, IPPROTO_TCP);
  const BOOL on = TRUE;
  if (handle != none)
    setsockopt(native(handle), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return handle;
}

Handle openDatagram() {
  const Handle handle = open(SOCK_DGRAM, IPPROTO_UDP);
  // Windows reports an ICMP "port unreachable" for an earlier datagram as WSAECONNRESET on a later
  // receive, which would read as the TCP connection's reset; POSIX says ECONNREFUSED, which the
  // library skips. Turned off, the receive just finds nothing, as the skip does.
  BOOL report = FALSE;
  DWORD returned = 0;
  if (handle != none)
    WSAIoctl(native(handle), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
  return handle;
}

void close(Handle handle) { closesocket(native(handle)); }  // close() is for files only

int lastError() { return errnoOf(WSAGetLastError()); }

int connect(Handle handle, const sockaddr_in& address) {
  if (::connect(native(handle), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return 0;
  // A non-blocking connect under way is WSAEWOULDBLOCK on Windows, EINPROGRESS on POSIX.
  const int error = WSAGetLastError();
  return error == WSAEWOULDBLOCK ? EINPROGRESS : errnoOf(error);
}

int bind(Handle handle, const sockaddr_in& address) {
  return ::bind(native(handle), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : lastError();
}

bool localAddress(Handle handle, sockaddr_in& address) {
  int length = sizeof address;  // int, not socklen_t
  return ::getsockname(native(handle), reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

bool peerAddress(Handle handle, sockaddr_in& address) {
  int length = sizeof address;
  return ::getpeername(native(handle), reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

bool connectEnded(Handle handle, int& error) {
  // select, not WSAPoll: WSAPoll did not report a refused connect before Windows 10 2004 (it
  // waited forever); select shows the failure in the exception set.
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(native(handle), &writable);
  FD_SET(native(handle), &failed);
  timeval now{0, 0};
  if (::select(0, nullptr, &writable, &failed, &now) <= 0)
    return false;
  int code = 0;
  int length = sizeof code;
  ::getsockopt(native(handle), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &length);
  error = errnoOf(code);
  if (error == 0 && FD_ISSET(native(handle), &failed))
    error = ECONNREFUSED;  // failed without saying why
  return true;
}

std::ptrdiff_t send(Handle handle, const void* bytes, std::size_t size) {
  // No MSG_NOSIGNAL: Windows raises no signal for a closed peer. Sizes are int in Winsock.
  const int part = size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
  const int sent = ::send(native(handle), static_cast<const char*>(bytes), part, 0);
  return sent == SOCKET_ERROR ? -1 : sent;
}

std::ptrdiff_t receive(Handle handle, void* bytes, std::size_t size) {
  const int part = size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
  const int received = ::recv(native(handle), static_cast<char*>(bytes), part, 0);
  return received == SOCKET_ERROR ? -1 : received;
}

std::ptrdiff_t sendParts(Handle handle, const void* head, std::size_t headSize, const void* data,
                         std::size_t dataSize) {
  // WSASend with two buffers is Windows' sendmsg with two iovecs.
  WSABUF parts[2] = {{static_cast<ULONG>(headSize), static_cast<char*>(const_cast<void*>(head))},
                     {static_cast<ULONG>(dataSize), static_cast<char*>(const_cast<void*>(data))}};
  DWORD sent = 0;
  if (WSASend(native(handle), parts, dataSize == 0 ? 1 : 2, &sent, 0, nullptr, nullptr) != 0)
    return -1;
  return static_cast<std::ptrdiff_t>(sent);
}

void shutdownSending(Handle handle) { ::shutdown(native(handle), SD_SEND); }  // SHUT_WR's name on Windows

#else

Handle openStream() {
  const Handle handle = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (handle >= 0)
    ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return handle;
}

Handle openDatagram() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

void close(Handle handle) { ::close(handle); }

int lastError() { return errno; }

int connect(Handle handle, const sockaddr_in& address) {
  return ::connect(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

int bind(Handle handle, const sockaddr_in& address) {
  return ::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

bool localAddress(Handle handle, sockaddr_in& address) {
  socklen_t length = sizeof address;
  return ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

bool peerAddress(Handle handle, sockaddr_in& address) {
  socklen_t length = sizeof address;
  return ::getpeername(handle, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

bool connectEnded(Handle handle, int& error) {
  pollfd watch{handle, POLLOUT, 0};
  if (::poll(&watch, 1, 0) <= 0)
    return false;
  error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length);
  return true;
}

std::ptrdiff_t send(Handle handle, const void* bytes, std::size_t size) {
  return ::send(handle, bytes, size, MSG_NOSIGNAL);
}

std::ptrdiff_t receive(Handle handle, void* bytes, std::size_t size) { return ::recv(handle, bytes, size, 0); }

std::ptrdiff_t sendParts(Handle handle, const void* head, std::size_t headSize, const void* data,
                         std::size_t dataSize) {
  iovec parts[2] = {{const_cast<void*>(head), headSize}, {const_cast<void*>(data), dataSize}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = dataSize == 0 ? 1 : 2;
  return ::sendmsg(handle, &message, 0);
}

void shutdownSending(Handle handle) { ::shutdown(handle, SHUT_WR); }

#endif

}  // namespace ostavin::client::socket
