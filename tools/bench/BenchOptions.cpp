/*
 * Turns the command line into BenchOptions and rejects any combination a run could not carry out.
 * parseBenchOptions reads option and value pairs in order, with a later repeat overwriting an
 * earlier one. It then checks the two mutually exclusive pairs and hands the result to validate,
 * whose first failed check becomes the error text. targetName and benchUsage supply the fixed
 * texts shown to the user.
 */
#include "BenchOptions.h"

#include <charconv>
#include <string_view>

#include <ostavin/Wire.h>

#include "Probe.h"

namespace bench {

namespace {

// Limits of the server under test, checked here so that a run fails with a reason up front.
constexpr int ostavinMaxPeers = 128;
constexpr int ostavinMaxChannels = 32;
constexpr std::size_t ostavinReceiveBuffer = 65536;  // a whole message must fit the server's buffer
constexpr std::size_t largestUdpPayload = 65507;     // IPv4 datagram limit
// Our own limits: a stream pair table of clients^2 / channels entries, and sensible buffers.
constexpr int maxClients = 1024;
constexpr std::size_t maxRedisSize = 1 << 20;
constexpr double maxDuration = 3600;
constexpr double maxRate = 1e6;
constexpr int maxWindow = 1 << 20;

// Succeeds only when the whole text is a number of Number's type. "12x", an empty value and an
// out-of-range value all fail, and so does a minus sign for unsigned fields such as --size.
template <typename Number>
bool parseNumber(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

std::string validate(const BenchOptions& o) {
  const bool speaksOstavin = o.speaksOstavin();
  // Checks run in this order and the first failure is reported, so a general range error hides a
  // target-specific one: --clients 2000 against the server reports the 1 to 1024 range, not the
  // 128-peer limit.
  if (o.clients < 1 || o.clients > maxClients)
    return "--clients must be 1 to " + std::to_string(maxClients);
  if (speaksOstavin && o.clients > ostavinMaxPeers)
    return "the server serves at most 128 peers: --clients <= 128";
  // With client i in channel i % G, as the usage text says, at most as many channels as clients
  // gives every channel at least one member.
  if (o.channels < 1 || o.channels > o.clients)
    return "--channels must be 1 to --clients";
  if (speaksOstavin && o.channels > ostavinMaxChannels)
    return "the server holds at most 32 channels: --channels <= 32";
  if (o.size < probeLength)
    return "--size must be at least " + std::to_string(probeLength) + " (the probe)";
  if (!speaksOstavin && o.transport == Transport::Udp)
    return "Redis has no UDP transport";
  // The fixed payload fields ahead of the data depend on the kind, since a peer message also names
  // its target.
  const std::size_t fields =
      o.kind == MessageKind::Peer ? ostavin::wire::peerMessageMinimum : ostavin::wire::channelMessageMinimum;
  if (speaksOstavin && o.transport == Transport::Tcp) {
    const std::uint32_t payload = static_cast<std::uint32_t>(fields + o.size);
    // The size test comes first in the condition, so headerLength only sees payloads where size is
    // at most 65536 and the 32-bit cast above cannot have truncated.
    if (o.size > ostavinReceiveBuffer || ostavin::wire::headerLength(payload) + payload > ostavinReceiveBuffer)
      return "--size too large: a message must fit the server's 64 KiB receive buffer";
  }
  if (speaksOstavin && o.transport == Transport::Udp && o.size + fields + 3 > largestUdpPayload)
    return "--size too large for one UDP datagram";
  if (!speaksOstavin && o.size > maxRedisSize)
    return "--size is limited to 1 MiB";
  if (o.window < 1 || o.window > maxWindow)
    return "--window must be 1 to " + std::to_string(maxWindow);
  // Zero is the default meaning no rate; a rate given on the command line was already required to
  // be above 0 when parsed.
  if (o.rate < 0 || o.rate > maxRate)
    return "--rate must be above 0 and at most 1000000";
  if (o.duration < 0 || o.duration > maxDuration)
    return "--duration must be above 0 and at most 3600";
  // messages is held in 64 bits but is kept within 32 bits, the width of the sequence that
  // DeliveryLedger::record takes.
  if (o.messages < 1 || o.messages > UINT32_MAX)
    return "--messages must be 1 to 4294967295";
  // Parsing does not check this value, so a zero or negative --time-limit is caught only here.
  if (o.timeLimit <= 0 || o.timeLimit > maxDuration)
    return "--time-limit must be above 0 and at most 3600";
  return {};
}

}  // namespace

const char* targetName(TargetKind target) {
  switch (target) {
  case TargetKind::Ostavin:
    return "ostavin";
  case TargetKind::Limit:
    return "limit";
  case TargetKind::Redis:
    return "redis";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

std::string benchUsage() {
  // The defaults in parentheses repeat BenchOptions' initializers and the limits checked in
  // validate, so changing either means changing this text too.
  return "usage: ostavin-bench [options]\n"
         "  --target ostavin|limit|redis  server to load (ostavin); limit: ostavin-forwarder, the\n"
         "                           least work that relays with the server's framing\n"
         "  --host ADDRESS           server's IPv4 address (127.0.0.1)\n"
         "  --port PORT              server's port (6123 for ostavin and limit, 6379 for redis)\n"
         "  --clients K              simulated clients (8)\n"
         "  --channels G             channels; client i joins channel i % G (1)\n"
         "  --size S                 data bytes per message, at least 16 (32)\n"
         "  --kind channel|peer      to every other member, or to the next member (channel)\n"
         "  --transport tcp|udp      ostavin and limit: messages over the TCP connection or UDP (tcp)\n"
         "  --window W               unthrottled: at most W messages per sender not yet delivered\n"
         "                           to all its receivers (1000)\n"
         "  --rate R                 instead: R messages per second per sender\n"
         "  --messages N             messages per sender (10000)\n"
         "  --duration SECONDS       instead: send for this long\n"
         "  --time-limit SECONDS     a run by --messages stops after this long at the latest (120)\n"
         "  --server-pid PID         report this process's CPU time and peak RSS (default: the local\n"
         "                           process listening on the port, when --host is loopback)\n"
         "  --perf-control CTL,ACK   the FIFOs of perf stat -D -1 --control fifo:CTL,ACK: its counters\n"
         "                           are turned on for the measured part of the run only\n"
         "  --json                   print the summary as one JSON object\n"
         "exit status: 0 done; 1 setup failed; 2 bad options; 3 done, but messages were lost, reordered,\n"
         "  repeated or corrupt over TCP, clients were dropped, or the time limit struck\n";
}

std::variant<BenchOptions, std::string> parseBenchOptions(int argc, char** argv) {
  BenchOptions o;
  // rate and duration default to 0, and a given one must be above 0, so their values show whether
  // they were given; window and messages have nonzero defaults and need these flags.
  bool windowGiven = false, messagesGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--json") {
      o.json = true;
      continue;
    }
    // Help comes back in the error alternative, so the caller shows it the same way as any error.
    if (option == "--help" || option == "-h")
      return benchUsage();
    // Every option except --json and --help consumes the next argument as its value, even one that
    // starts with "--".
    if (i + 1 >= argc)
      return "missing value after " + std::string(option);
    const std::string_view value = argv[++i];
    bool ok = true;
    if (option == "--host")
      o.host = value;
    else if (option == "--port")
      ok = parseNumber(value, o.port) && o.port > 0 && o.port < 65536;
    else if (option == "--clients")
      ok = parseNumber(value, o.clients);
    else if (option == "--channels")
      ok = parseNumber(value, o.channels);
    else if (option == "--size")
      ok = parseNumber(value, o.size);
    else if (option == "--window")
      ok = parseNumber(value, o.window), windowGiven = true;
    else if (option == "--rate")
      ok = parseNumber(value, o.rate) && o.rate > 0;
    else if (option == "--messages")
      ok = parseNumber(value, o.messages), messagesGiven = true;
    else if (option == "--duration")
      ok = parseNumber(value, o.duration) && o.duration > 0;
    else if (option == "--time-limit")
      ok = parseNumber(value, o.timeLimit);
    else if (option == "--server-pid")
      ok = parseNumber(value, o.serverPid) && o.serverPid > 0;
    else if (option == "--perf-control")
      o.perfControl = value;
    else if (option == "--kind") {
      // kind is set even when the value is bad, but ok turns false and the error return below
      // discards o.
      ok = value == "channel" || value == "peer";
      o.kind = value == "peer" ? MessageKind::Peer : MessageKind::Channel;
    } else if (option == "--transport") {
      ok = value == "tcp" || value == "udp";
      o.transport = value == "udp" ? Transport::Udp : Transport::Tcp;
    } else if (option == "--target") {
      ok = value == "ostavin" || value == "limit" || value == "redis";
      o.target = value == "redis" ? TargetKind::Redis : value == "limit" ? TargetKind::Limit : TargetKind::Ostavin;
    } else {
      return "unknown option " + std::string(option) + "\n" + benchUsage();
    }
    if (!ok)
      return "bad value for " + std::string(option) + ": " + std::string(value);
  }
  // Checked after the loop so that the order of the options on the command line does not matter.
  if (windowGiven && o.rate > 0)
    return "give --window or --rate, not both";
  if (messagesGiven && o.duration > 0)
    return "give --messages or --duration, not both";
  // validate runs last, on the fully merged options, because several limits depend on target,
  // transport and kind together.
  if (std::string error = validate(o); !error.empty())
    return error;
  return o;
}

}  // namespace bench
