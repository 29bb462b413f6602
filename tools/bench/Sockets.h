#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// Non-blocking POSIX sockets with deadlines, for setting clients up before the run starts.
// Deadlines are monotonic nanoseconds (Clock.h).

// A connected non-blocking TCP socket with TCP_NODELAY (messages go out when written, as a game
// client's would), or -1 with `error` set.
int openTcpConnection(const std::string& host, int port, std::uint64_t deadline, std::string& error);

// A non-blocking UDP socket bound to an ephemeral port of `host` and connected to host:port, so
// that it only takes datagrams from the server; -1 with `error` set.
int openUdpSocket(const std::string& host, int port, std::string& error);

// Sends every byte before the deadline; false on error, closed connection or time-out.
bool sendAll(int fd, const void* data, std::size_t size, std::uint64_t deadline);

// Waits until `fd` is readable or the deadline passes; false on time-out.
bool waitReadable(int fd, std::uint64_t deadline);

}  // namespace bench
