#pragma once
// The few socket calls the client library makes, for POSIX and for Windows (Winsock 2) from one
// source. Everything else in the library is the same on both; the differences, each with its
// reason, are in Socket.cpp. Errors come back as the C runtime's errno values (ECONNRESET,
// EINPROGRESS...), which is what the library compares and reports as Disconnected::systemError.

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
// Only what sockets need of <windows.h>, and no min and max macros over std::min and std::max.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#endif

#include <string_view>

namespace ostavin::client::socket {

// A descriptor as the library keeps it and hands it out (Client::tcpDescriptor, the C interface's
// ostavin_tcp_descriptor): an int on both. A Windows SOCKET is a pointer-sized handle, but kernel
// handles have only 32 significant bits (64-bit Windows shares them with 32-bit processes), so it
// fits; INVALID_SOCKET becomes -1.
using Handle = int;
inline constexpr Handle none = -1;

// An IPv4 address for `host` (a name or a numeric address) with `port`; false when unknown.
bool resolve(std::string_view host, std::uint16_t port, sockaddr_in& address);

// A new non-blocking socket, not inherited by child processes; `none` when the system refused
// (lastError() says why). A stream socket sends without delay (game messages are small and
// should leave at once rather than wait to be coalesced).
Handle openStream();
Handle openDatagram();
void close(Handle socket);

// The errno value of the last failed call of this thread.
int lastError();

// 0 when connected at once, EINPROGRESS while a non-blocking connect goes on, else the error.
int connect(Handle socket, const sockaddr_in& address);
int bind(Handle socket, const sockaddr_in& address);
// Where a connected socket is bound, and where it is connected to; false when not known.
bool localAddress(Handle socket, sockaddr_in& address);
bool peerAddress(Handle socket, sockaddr_in& address);

// Whether a connect that was in progress has ended, without waiting; `error` is then 0 for a
// connection and the errno value of a failure.
bool connectEnded(Handle socket, int& error);

// Bytes sent or received, or -1 with lastError(); receive gives 0 at the end of the stream.
// Sending to a stream the peer has closed is an error, never a signal.
std::ptrdiff_t send(Handle socket, const void* bytes, std::size_t size);
std::ptrdiff_t receive(Handle socket, void* bytes, std::size_t size);
// One datagram gathered from two parts, without copying them together.
std::ptrdiff_t sendParts(Handle socket, const void* head, std::size_t headSize, const void* data,
                         std::size_t dataSize);
// No more sending on a stream: the peer reads its end after what was sent.
void shutdownSending(Handle socket);

}  // namespace ostavin::client::socket
