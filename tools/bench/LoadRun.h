#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "BenchOptions.h"
#include "Client.h"
#include "DeliveryLedger.h"
#include "LatencyHistogram.h"
#include "PerfControl.h"
#include "RunSummary.h"
#include "Target.h"
#include "Topology.h"

namespace bench {

// The measured part of a run: every client sends and receives on one thread, driven by epoll,
// until the messages are sent (or the duration is over) and what is still under way has arrived.
class LoadRun {
public:
  // The clients are connected and joined; the run takes over their sockets and closes them.
  // `counter`, if any, counts for the measured part only.
  LoadRun(const BenchOptions& options, const Topology& topology, Target& target, std::vector<Client>& clients,
          PerfControl* counter = nullptr);
  ~LoadRun();
  LoadRun(const LoadRun&) = delete;
  LoadRun& operator=(const LoadRun&) = delete;

  RunSummary run();

private:
  enum SocketRole : std::uint64_t { StreamSocket = 0, CommandSocket = 1, DatagramSocket = 2 };

  void watch(Client& client);
  void watchWrites(Client& client, bool writes);
  void onReady(std::uint64_t tag, std::uint32_t events);
  void readStream(Client& client);
  void readReplies(Client& client);
  void readDatagrams(Client& client);
  void record(Client& receiver, const Delivery& delivery, std::uint64_t now);
  void flush(Client& client);
  bool sendOne(Client& client, std::uint64_t now);
  void topUpWindow(Client& client, std::uint64_t now);
  void sendDue(std::uint64_t now);
  void sendKeepAlives(std::uint64_t now);
  void drop(Client& client, const char* why);
  std::uint64_t inFlight(const Client& client) const;
  bool senderFinished(const Client& client, std::uint64_t now) const;
  std::uint64_t expectedDeliveries() const;
  void printProgress(std::uint64_t now);
  // Whether the run is over: sending done and nothing more to wait for, or the hard stop.
  bool over(std::uint64_t now, std::uint64_t hardStop);
  // How long the next poll may wait: until the next fixed-rate send is due, or a short tick.
  int waitMilliseconds(std::uint64_t now) const;
  RunSummary summarize(std::uint64_t end, double benchCpuSeconds, std::optional<double> serverCpuSeconds,
                       std::optional<double> stolenSeconds) const;

  const BenchOptions& options_;
  const Topology& topology_;
  Target& target_;
  std::vector<Client>& clients_;
  PerfControl* counter_;
  int epoll_ = -1;
  bool datagrams_ = false;  // messages travel over UDP
  bool byRate_ = false;     // fixed rate rather than a window
  std::uint64_t ratePeriod_ = 0;

  DeliveryLedger ledger_;
  LatencyHistogram latency_;
  std::uint64_t corrupt_ = 0;
  int dropped_ = 0;

  std::uint64_t start_ = 0;             // first send
  std::uint64_t sendUntil_ = 0;         // end of sending with --duration
  std::uint64_t sendingStoppedAt_ = 0;  // when every sender was done; 0 while sending
  std::uint64_t lastDelivery_ = 0;
  std::uint64_t nextKeepAlive_ = 0;
  std::uint64_t nextProgress_ = 0;
  std::uint64_t lastProgressDeliveries_ = 0;
  bool timedOut_ = false;

  std::array<std::uint8_t, 65536> datagram_{};  // one received datagram at a time
};

}  // namespace bench
