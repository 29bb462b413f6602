#pragma once
// One call to the Agones SDK's REST gateway on localhost, without blocking: connect, send the
// request, read the answer to its end. The loop polls its socket and calls step() when it is ready.

#include <poll.h>

#include <cstdint>
#include <optional>
#include <string>

#include "SdkQueue.h"

namespace ostavin::supervise {

class SdkExchange {
public:
  // A call that takes longer than this has failed: the gateway is on the same host and answers
  // in milliseconds; a hung one must not hold the calls behind it for long.
  static constexpr std::chrono::milliseconds timeLimit{2000};

  explicit SdkExchange(std::uint16_t port) : port_(port) {}
  ~SdkExchange();
  SdkExchange(const SdkExchange&) = delete;
  SdkExchange& operator=(const SdkExchange&) = delete;

  struct Outcome {
    bool succeeded = false;
    std::string failure;  // why not, for the log
    std::optional<int> status = {};  // the answer's HTTP status, when one came
  };

  bool busy() const { return socket_ >= 0; }
  const SdkRequest& request() const { return request_; }
  // Begins a call; its outcome at once when it cannot even begin (nothing listens, say).
  std::optional<Outcome> start(const SdkRequest& request, Clock::time_point now);

  // What to wait for, while busy.
  pollfd watch() const;
  Clock::time_point deadline() const { return deadline_; }

  // Moves the exchange on; its outcome once it has ended (and the exchange is free again).
  std::optional<Outcome> step(short revents, Clock::time_point now);

private:
  Outcome finish(bool succeeded, std::string failure);

  std::uint16_t port_;
  int socket_ = -1;
  bool connected_ = false;
  SdkRequest request_;
  std::string outgoing_;  // what is left to send
  std::string received_;  // the start of the answer: enough for its status line
  Clock::time_point deadline_{};
};

}  // namespace ostavin::supervise
