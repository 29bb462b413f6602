#pragma once
// The sockets of the tests' stand-in servers, as POSIX has them and, for the windows preset's
// build run under Wine, through Winsock. Blocking sockets unless asked (the stand-ins wait in
// poll, then read or write); descriptors are ints on both, as the client library hands them out.

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace ostavin::client::test::sockets {

#ifdef _WIN32

// A negative int, the -1 that open and accept return on failure, maps back to INVALID_SOCKET
// instead of being cast into a huge handle.
inline SOCKET native(int socket) { return socket < 0 ? INVALID_SOCKET : static_cast<SOCKET>(socket); }

inline int open(int type, bool nonBlocking = false) {
  // A function-local static is initialised once, even across threads; if startup failed, every
  // later open returns -1 without trying again.
  static const bool started = [] {  // Winsock needs it before anything; the library does its own
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  const SOCKET socket = started ? ::socket(AF_INET, type, 0) : INVALID_SOCKET;
  if (socket == INVALID_SOCKET)
    return -1;
  // FIONBIO is set either way, so a blocking socket is blocking by request and not by default.
  u_long on = nonBlocking ? 1 : 0;
  ::ioctlsocket(socket, FIONBIO, &on);
  // The handle travels as an int; native() casts it back for each call.
  return static_cast<int>(socket);
}

inline void close(int socket) {
  if (socket >= 0)
    ::closesocket(native(socket));
}

inline int accept(int listener) {
  const SOCKET socket = ::accept(native(listener), nullptr, nullptr);
  return socket == INVALID_SOCKET ? -1 : static_cast<int>(socket);
}

inline pollfd watch(int socket, short events) { return pollfd{native(socket), events, 0}; }

inline int poll(pollfd* watched, std::size_t count, int milliseconds) {
  if (count == 0) {  // WSAPoll refuses an empty set at once; poll waits
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return 0;
  }
  // The count is narrowed to ULONG, the type WSAPoll takes.
  return ::WSAPoll(watched, static_cast<ULONG>(count), milliseconds);
}

inline std::ptrdiff_t send(int socket, const void* bytes, std::size_t size) {
  return ::send(native(socket), static_cast<const char*>(bytes), static_cast<int>(size), 0);
}

inline std::ptrdiff_t receive(int socket, void* bytes, std::size_t size) {
  return ::recv(native(socket), static_cast<char*>(bytes), static_cast<int>(size), 0);
}

inline std::ptrdiff_t receiveFrom(int socket, void* bytes, std::size_t size, sockaddr_in& from) {
  // The length is in-out: it gives the room in `from`, and the call writes back the size of the
  // sender's address.
  int length = sizeof from;
  return ::recvfrom(native(socket), static_cast<char*>(bytes), static_cast<int>(size), 0,
                    reinterpret_cast<sockaddr*>(&from), &length);
}

inline std::ptrdiff_t sendTo(int socket, const void* bytes, std::size_t size, const sockaddr_in& to) {
  return ::sendto(native(socket), static_cast<const char*>(bytes), static_cast<int>(size), 0,
                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

inline bool localAddress(int socket, sockaddr_in& address) {
  int length = sizeof address;
  return ::getsockname(native(socket), reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

// The next close sends a reset instead of a FIN.
inline void resetOnClose(int socket) {
  // Lingering on with a zero time-out is what makes closesocket abort the connection.
  const linger abrupt{1, 0};
  ::setsockopt(native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abrupt), sizeof abrupt);
}

#else

inline int native(int socket) { return socket; }

inline int open(int type, bool nonBlocking = false) {
  // With SOCK_CLOEXEC the descriptor is not inherited by a program the test process execs.
  return ::socket(AF_INET, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
}

inline void close(int socket) {
  if (socket >= 0)
    ::close(socket);
}

// accept4 sets the same close-on-exec flag atomically, and the accepted socket stays blocking.
inline int accept(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

inline pollfd watch(int socket, short events) { return pollfd{socket, events, 0}; }

inline int poll(pollfd* watched, std::size_t count, int milliseconds) {
  return ::poll(watched, count, milliseconds);
}

inline std::ptrdiff_t send(int socket, const void* bytes, std::size_t size) {
  // With MSG_NOSIGNAL, sending to a peer that has closed fails with EPIPE instead of raising
  // SIGPIPE, which would end the test process.
  return ::send(socket, bytes, size, MSG_NOSIGNAL);
}

inline std::ptrdiff_t receive(int socket, void* bytes, std::size_t size) { return ::recv(socket, bytes, size, 0); }

inline std::ptrdiff_t receiveFrom(int socket, void* bytes, std::size_t size, sockaddr_in& from) {
  socklen_t length = sizeof from;
  return ::recvfrom(socket, bytes, size, 0, reinterpret_cast<sockaddr*>(&from), &length);
}

inline std::ptrdiff_t sendTo(int socket, const void* bytes, std::size_t size, const sockaddr_in& to) {
  return ::sendto(socket, bytes, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

inline bool localAddress(int socket, sockaddr_in& address) {
  socklen_t length = sizeof address;
  return ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

// The next close sends a reset instead of a FIN.
inline void resetOnClose(int socket) {
  const linger abrupt{1, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abrupt, sizeof abrupt);
}

#endif

// This and the calls below are shared by both platforms, because native() is the identity on
// POSIX.
inline bool bind(int socket, const sockaddr_in& address) {
  return ::bind(native(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

inline bool connect(int socket, const sockaddr_in& address) {
  return ::connect(native(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

inline bool listen(int socket, int backlog) { return ::listen(native(socket), backlog) == 0; }

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace ostavin::client::test::sockets
