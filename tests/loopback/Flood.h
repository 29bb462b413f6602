#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

#include "Protocol.h"
#include "TestClient.h"

namespace ostavin::test {

// Data of flood message `sequence`: its number, then bytes that follow from it, so that a reader
// can check every byte it got (a constant filler would hide a byte shifted in a backlog).
inline Bytes floodData(std::uint32_t sequence, std::size_t size) {
  Bytes data(size);
  std::uint32_t state = sequence * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    data[i] = static_cast<std::uint8_t>(i < 4 ? sequence >> (8 * i) : state);
  }
  return data;
}

// A client that sends the messages `next(sequence)` as fast as the server takes them, with a
// keep-alive behind every `keepAliveEvery` of them, from a thread of its own, without ever
// blocking: it stops when told, whatever the server does.
class Flood {
public:
  Flood(TestClient& client, std::function<Bytes(std::uint32_t)> next, int keepAliveEvery = 4)
      : client(client), next(std::move(next)), keepAliveEvery(keepAliveEvery), thread([this] { run(); }) {}
  ~Flood() { stop(); }

  void stop() {
    stopping = true;
    if (thread.joinable())
      thread.join();
  }

  std::uint64_t bytesSent() const { return sent.load(); }

  // Waits until the flood's thread has tried to send again, at most `limitMs`. Its keep-alives
  // are what keep it alive: a test clock moved on while the thread waits for a CPU would have the
  // server time it out.
  void waitUntilItRuns(int limitMs = 1000) const {
    const std::uint64_t from = attempts.load();
    const auto start = std::chrono::steady_clock::now();
    while (attempts.load() < from + 2 && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(limitMs))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Waits until the server has taken nothing of the flood for `quietMs` (it holds the sender
  // back), at most `limitMs`; false when it kept taking.
  bool heldBack(int quietMs = 300, int limitMs = 10000) const {
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t last = sent.load();
    auto lastMoved = start;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(limitMs)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const std::uint64_t now = sent.load();
      if (now != last) {
        last = now;
        lastMoved = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - lastMoved >= std::chrono::milliseconds(quietMs)) {
        return true;
      }
    }
    return false;
  }

private:
  void run() {
    Bytes pending;
    std::size_t at = 0;
    for (std::uint32_t sequence = 0; !stopping;) {
      if (at == pending.size()) {
        pending = next(sequence);
        if (++sequence % keepAliveEvery == 0)
          pending = pending + framed(0x90, {});
        at = 0;
      }
      ++attempts;
      ssize_t count = ::send(client.fd, pending.data() + at, pending.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (count > 0) {
        at += static_cast<std::size_t>(count);
        sent += static_cast<std::uint64_t>(count);
        continue;
      }
      if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return;  // the server closed the connection
      pollfd room{client.fd, POLLOUT, 0};
      ::poll(&room, 1, 20);
    }
  }

  TestClient& client;
  std::function<Bytes(std::uint32_t)> next;
  int keepAliveEvery;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> attempts{0};
  std::thread thread;
};

}  // namespace ostavin::test
