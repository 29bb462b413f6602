// ostavin-bench: a load generator for the Ostavin relay server, and for the forwarder that stands
// for the limit and Redis pub/sub to compare.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string_view>

#include "BenchOptions.h"
#include "LoadRun.h"
#include "OstavinTarget.h"
#include "PerfControl.h"
#include "RedisTarget.h"
#include "ServerProcess.h"

using namespace bench;

namespace {

// Buffer sizes per client, each allocated once before the run.
constexpr std::size_t smallestReceiveBuffer = 256 * 1024;  // many messages per receive call
constexpr std::size_t smallestSendBuffer = 64 * 1024;
constexpr std::size_t largestSendBuffer = 16 * 1024 * 1024;  // caps a huge window times a huge size
constexpr std::size_t rateBurst = 64;                        // messages a fixed-rate sender may queue when behind
constexpr std::size_t messageFraming = 128;                  // more than any target adds around the data
constexpr std::size_t replyBuffer = 64 * 1024;               // Redis answers each PUBLISH with a few bytes

// Exit status of a run that finished but saw messages go wrong, clients dropped, or the time
// limit: the summary is printed all the same. (1: setup failed; 2: bad options.)
constexpr int deliveryFaultStatus = 3;

std::vector<Client> prepareClients(const BenchOptions& options, const Target& target) {
  const std::size_t message = options.size + messageFraming;
  const std::size_t receive = std::max(smallestReceiveBuffer, 4 * target.largestDelivery(options.size));
  std::size_t send = options.rate > 0 ? rateBurst * message : (static_cast<std::size_t>(options.window) + 1) * message;
  send = std::clamp(send, smallestSendBuffer, largestSendBuffer);
  if (options.transport == Transport::Udp)
    send = smallestSendBuffer;  // only keep-alives go by TCP
  std::vector<Client> clients(static_cast<std::size_t>(options.clients));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    clients[i].index = static_cast<int>(i);
    clients[i].received = ByteQueue(receive);
    clients[i].outgoing = ByteQueue(send);
    if (options.target == TargetKind::Redis)
      clients[i].replies = ByteQueue(replyBuffer);
  }
  return clients;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::cout << benchUsage();
      return 0;
    }
  }
  auto parsed = parseBenchOptions(argc, argv);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    std::cerr << "ostavin-bench: " << *error << "\n";
    return 2;
  }
  BenchOptions options = std::get<BenchOptions>(parsed);
  // Every target's CPU per delivery: find the process behind the port when it is on this machine.
  const bool loopback = options.host.starts_with("127.") || options.host == "localhost";
  if (!options.serverPid && loopback) {
    if (const std::optional<pid_t> pid = findListeningProcess(options.effectivePort())) {
      options.serverPid = *pid;
      std::fprintf(stderr, "ostavin-bench: measuring process %d, which listens on port %d\n", static_cast<int>(*pid),
                   options.effectivePort());
    } else {
      std::fprintf(stderr, "ostavin-bench: no single local process listens on port %d: no server figures\n",
                   options.effectivePort());
    }
  }
  const Topology topology(options.clients, options.channels, options.kind);
  const std::string runName = std::to_string(getpid());
  std::unique_ptr<Target> target;
  if (options.target == TargetKind::Redis)
    target = std::make_unique<RedisTarget>(options.host, options.effectivePort(), options.kind, runName);
  else
    target = std::make_unique<OstavinTarget>(options.host, options.effectivePort(), options.transport, options.kind,
                                             runName);

  PerfControl counter;
  if (!options.perfControl.empty()) {
    if (const std::string error = counter.open(options.perfControl); !error.empty()) {
      std::cerr << "ostavin-bench: " << error << "\n";
      return 1;
    }
  }
  std::vector<Client> clients = prepareClients(options, *target);
  if (const std::string error = target->connect(clients, topology, options.size); !error.empty()) {
    std::cerr << "ostavin-bench: setup failed: " << error << "\n";
    return 1;
  }
  std::fprintf(stderr, "ostavin-bench: %d clients ready\n", options.clients);
  RunSummary summary;
  {
    LoadRun run(options, topology, *target, clients, options.perfControl.empty() ? nullptr : &counter);
    summary = run.run();
  }  // the run closes every connection here, before the summary is printed
  if (options.json)
    printSummaryJson(std::cout, summary);
  else
    printSummaryText(std::cout, summary);
  // Datagrams may be lost or reordered; over TCP every message must arrive once, in order.
  const bool streamFaults =
      options.transport == Transport::Tcp && (summary.lost > 0 || summary.orderErrors > 0 || summary.duplicates > 0);
  const bool faults = streamFaults || summary.corrupt > 0 || summary.clientsDropped > 0 || summary.timedOut;
  return faults ? deliveryFaultStatus : 0;
}
