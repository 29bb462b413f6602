#pragma once
// The HTTP endpoint Prometheus scrapes: GET /metrics answers the figures' text, anything else an
// error; one request per connection. Never blocks: the loop polls its sockets.

#include <poll.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Options.h"
#include "SdkQueue.h"  // Clock

namespace ostavin::supervise {

class MetricsEndpoint {
public:
  // A scraper sends its request as soon as it has connected: one whose head is not whole within
  // this long is closed, so that idle connections give their places back soon.
  static constexpr std::chrono::milliseconds requestTimeLimit{2000};
  // The whole exchange, the answer taken included: a scrape is one small exchange, and a
  // connection left open must not hold a place for ever.
  static constexpr std::chrono::milliseconds timeLimit{5000};
  // Connections open at once. Prometheus scrapes one at a time and a few people use curl, but
  // anyone who reaches the port can open idle connections: when all places are taken, the one that
  // has waited longest for its request gives its place to the newcomer, so idle connections never
  // keep a scrape out, however many come.
  static constexpr std::size_t maxConnections = 128;
  // Connections that wait to be accepted; a burst of them must not crowd out a scrape either.
  static constexpr int backlog = 128;
  // The longest request head read; a scrape's is a few hundred bytes.
  static constexpr std::size_t maxRequestBytes = 8192;

  // Listens on `address`; false with `error` set when it cannot.
  bool listen(const ListenAddress& address, std::string& error);
  // Where it listens, as ADDRESS:PORT (the port taken when 0 was asked for).
  std::string name() const;
  ~MetricsEndpoint();

  // The text /metrics answers, made when a request asks for it.
  std::function<std::string(Clock::time_point)> text;

  // Adds its sockets to `watches`, and later handles theirs (from the same index on).
  void watch(std::vector<pollfd>& watches);
  void handle(const std::vector<pollfd>& watches, Clock::time_point now);
  // When the oldest connection's time runs out, if any is open.
  std::optional<Clock::time_point> due() const;

private:
  struct Connection {
    int socket = -1;
    std::string received;
    std::string answer;  // empty until the request head is in
    std::size_t sent = 0;
    Clock::time_point requestDeadline;  // the head whole by then
    Clock::time_point deadline;         // the answer taken by then
  };
  void accept(Clock::time_point now);
  bool makeRoom(Clock::time_point now);  // false: every place is busy answering
  bool serve(Connection& connection, short revents, Clock::time_point now);  // false: close it
  std::string answer(const std::string& received, Clock::time_point now);

  int listener_ = -1;
  std::vector<Connection> connections_;
  std::size_t firstWatch_ = 0;
};

}  // namespace ostavin::supervise
