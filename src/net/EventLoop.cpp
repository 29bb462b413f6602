/*
 * Wraps one epoll instance. Each registration packs a Source and a 16-bit ID into the event's
 * 64-bit data, and wait unpacks them into Readiness entries kept in a fixed array. Flags track the
 * log output and stop descriptors, so each is added and removed only once.
 */
#include "net/EventLoop.h"

#include <unistd.h>

namespace ostavin {

namespace {

std::uint64_t token(Source source, std::uint16_t id) {
  // Source sits in bits 16 and up, id in the low 16. For example, Peer (2) with id 5 gives
  // 0x20005, which wait splits again by shifting and truncating.
  return (std::uint64_t{static_cast<std::uint8_t>(source)} << 16) | id;
}

}  // namespace

EventLoop::EventLoop() : epoll(::epoll_create1(EPOLL_CLOEXEC)) {}

EventLoop::~EventLoop() { ::close(epoll); }

void EventLoop::control(int operation, int handle, Source source, std::uint16_t id, std::uint32_t interest) {
  if (handle < 0)
    return;  // a connection without a socket (in-process drivers): nothing to watch
  epoll_event event{};
  event.events = interest;
  event.data.u64 = token(source, id);
  ::epoll_ctl(epoll, operation, handle, &event);
}

void EventLoop::add(const Listener& listener) {
  control(EPOLL_CTL_ADD, listener.handle(), Source::Listener, 0, EPOLLIN);
}

void EventLoop::watch(const Listener& listener, bool watch) {
  // Interest 0 leaves the listener registered but silent, so turning it back on is a MOD, not a
  // fresh ADD.
  control(EPOLL_CTL_MOD, listener.handle(), Source::Listener, 0, watch ? EPOLLIN : 0u);
}

void EventLoop::add(const DatagramSocket& socket) {
  control(EPOLL_CTL_ADD, socket.handle(), Source::Datagrams, 0, EPOLLIN);
}

void EventLoop::add(const Connection& connection, Source source, std::uint16_t id) {
  control(EPOLL_CTL_ADD, connection.handle(), source, id, EPOLLIN);
}

void EventLoop::setInterest(const Connection& connection, Source source, std::uint16_t id, bool read, bool write) {
  control(EPOLL_CTL_MOD, connection.handle(), source, id, (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u));
}

void EventLoop::remove(const Connection& connection) {
  if (connection.handle() >= 0)
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, connection.handle(), nullptr);
}

void EventLoop::watchLogOutput(int handle, bool watch) {
  // Skipping an unchanged request keeps ADD from running twice on one descriptor, which epoll
  // rejects, and keeps DEL from running on one never added.
  if (watch == watchingLogOutput)
    return;
  watchingLogOutput = watch;
  if (watch)
    control(EPOLL_CTL_ADD, handle, Source::LogOutput, 0, EPOLLOUT);
  else
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, handle, nullptr);
}

void EventLoop::watchStop(int handle) {
  stopHandle = handle;
  control(EPOLL_CTL_ADD, handle, Source::Stop, 0, EPOLLIN);
}

void EventLoop::ignoreStop() {
  if (stopHandle >= 0)
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, stopHandle, nullptr);
  // -1 marks the stop descriptor as unwatched, so a second ignoreStop does nothing.
  stopHandle = -1;
}

std::span<const Readiness> EventLoop::wait(std::optional<std::chrono::milliseconds> limit) {
  // A negative limit is clamped to 0, a poll that returns at once; no limit gives -1, which waits
  // until something is ready.
  int timeout = limit ? static_cast<int>(std::max<std::int64_t>(limit->count(), 0)) : -1;
  int count = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), timeout);
  // A timeout or a failed wait, such as one interrupted by a signal, reports nothing ready.
  if (count <= 0)
    return {};
  for (int i = 0; i < count; ++i) {
    const epoll_event& event = events[i];
    // A closed or failed connection reads as ready: its receive then reports what happened.
    ready[i] = {static_cast<Source>(event.data.u64 >> 16), static_cast<std::uint16_t>(event.data.u64),
                (event.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0, (event.events & EPOLLOUT) != 0};
  }
  // The span views the member array, so it stays valid only until the next wait.
  return {ready.data(), static_cast<std::size_t>(count)};
}

}  // namespace ostavin
