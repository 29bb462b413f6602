#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include <sys/epoll.h>

#include "Limits.h"
#include "net/Connection.h"
#include "net/DatagramSocket.h"
#include "net/Listener.h"

namespace ostavin {

// What a readiness report is about.
enum class Source : std::uint8_t {
  Listener,   // a connection is waiting to be accepted
  Datagrams,  // the UDP socket holds datagrams
  Peer,       // a peer's connection; `id` is its PeerId
  Pending,    // a connection still in its handshake; `id` is its pending slot
  LogOutput,  // standard output has room for queued log lines, or its reader has gone
  Stop,       // the process was asked to stop (a signal)
  Farewell,   // the connection of a peer that left, sending what was queued for it; `id` is its slot
};

struct Readiness {
  Source source;
  std::uint16_t id;
  bool readable;  // bytes, a new connection or the peer's close are waiting
  bool writable;  // only reported while write interest is registered
};

// Readiness of the server's sockets, from epoll. The loop knows nothing of peers: it reports what
// is ready under the source and ID each socket was registered with. Write interest is registered
// only while a connection has bytes waiting to go out, so an idle server sleeps whatever its
// receivers' backlogs hold.
class EventLoop {
public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  void add(const Listener& listener);
  // While every pending slot is taken, new connections wait in the kernel's accept queue unwatched.
  void watch(const Listener& listener, bool watch);
  void add(const DatagramSocket& socket);
  void add(const Connection& connection, Source source, std::uint16_t id);
  // Read interest can be dropped (a sender held back) and write interest taken up (bytes queued).
  void setInterest(const Connection& connection, Source source, std::uint16_t id, bool read, bool write);
  void remove(const Connection& connection);
  // Standard output is watched for room only while the log holds bytes it could not write.
  void watchLogOutput(int handle, bool watch);
  // A descriptor that becomes readable when the process is asked to stop; once it has, it is no
  // news, and ignoreStop stops watching it.
  void watchStop(int handle);
  void ignoreStop();

  // Waits until something is ready or `limit` has passed (no limit: until something is ready).
  std::span<const Readiness> wait(std::optional<std::chrono::milliseconds> limit);

private:
  void control(int operation, int handle, Source source, std::uint16_t id, std::uint32_t events);

  int epoll;
  bool watchingLogOutput = false;
  int stopHandle = -1;
  std::array<epoll_event, readyEventsPerWait> events;
  std::array<Readiness, readyEventsPerWait> ready;
};

}  // namespace ostavin
