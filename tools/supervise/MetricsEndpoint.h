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
  // A scraper gets this long to send its request and take the answer: a scrape is one small
  // exchange, and a connection left open must not hold a place for ever.
  static constexpr std::chrono::milliseconds timeLimit{5000};
  // Scrapes served at once: Prometheus scrapes one at a time, a few people with curl besides.
  static constexpr std::size_t maxConnections = 16;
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
    Clock::time_point deadline;
  };
  void accept(Clock::time_point now);
  bool serve(Connection& connection, short revents, Clock::time_point now);  // false: close it
  std::string answer(const std::string& received, Clock::time_point now);

  int listener_ = -1;
  std::vector<Connection> connections_;
  std::size_t firstWatch_ = 0;
};

}  // namespace ostavin::supervise
