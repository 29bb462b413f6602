#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include <ostavin/Wire.h>

#include "OstavinTarget.h"
#include "Topology.h"

namespace bench {

// Limit: ostavin-forwarder, which speaks the server's protocol with the least work, as a yardstick.
enum class TargetKind { Ostavin, Limit, Redis };

// Everything a run is told on the command line, with the defaults it starts from.
struct BenchOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: the target's own port (6123 Ostavin and limit, 6379 Redis)
  int clients = 8;
  int channels = 1;
  std::size_t size = 32;  // data bytes per message, probe included
  MessageKind kind = MessageKind::Channel;
  Transport transport = Transport::Tcp;
  TargetKind target = TargetKind::Ostavin;
  int window = 1000;               // messages in flight per sender, when no rate is given
  double rate = 0;                 // messages per second per sender; 0: as fast as the window lets
  std::uint64_t messages = 10000;  // per sender, when no duration is given
  double duration = 0;             // seconds of sending; 0: until `messages` are sent
  double timeLimit = 120;          // seconds: a run that sends by count stops here regardless
  pid_t serverPid = 0;             // 0: the process listening on the port, if found locally
  std::string perfControl;         // "CTL,ACK": perf stat's control FIFOs, to count the measured part
  bool json = false;

  int effectivePort() const { return port ? port : (target == TargetKind::Redis ? 6379 : ostavin::wire::port); }
  // The Ostavin protocol: the server, and the forwarder that stands for the limit.
  bool speaksOstavin() const { return target != TargetKind::Redis; }
};

// The options, or an error text for the user.
std::variant<BenchOptions, std::string> parseBenchOptions(int argc, char** argv);

std::string benchUsage();

// The target's name in summaries: "ostavin", "limit" or "redis".
const char* targetName(TargetKind target);

}  // namespace bench
