/*
 * Prints a finished run's measurements, either as an indented text block for a reader or as one
 * JSON object per line for scripts. Times kept in nanoseconds are shown in milliseconds. The
 * server figures a run may lack appear in the text only when present, and in the JSON as null.
 */
#include "RunSummary.h"

#include <cstdio>

namespace bench {

namespace {

// Above this share stolen by the hypervisor, a run's latency measured the host as well (compare.sh
// does such a run again: its max_steal_share is the same figure).
constexpr double disturbingStealShare = 0.005;

std::string fixed(double value, int decimals) {
  char text[64];
  // The precision is passed as an argument, so fixed(1.23456, 3) gives "1.235"; the 64-byte buffer
  // is far more than these numbers need.
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string milliseconds(std::uint64_t nanoseconds) { return fixed(static_cast<double>(nanoseconds) / 1e6, 3) + " ms"; }

// Example: 1234567 per second prints "1.235 M", 45600 prints "45.6 k", and 950 prints "950".
std::string rateInWords(double perSecond) {
  if (perSecond >= 1e6)
    return fixed(perSecond / 1e6, 3) + " M";
  if (perSecond >= 1e3)
    return fixed(perSecond / 1e3, 1) + " k";
  return fixed(perSecond, 0);
}

}  // namespace

void printSummaryText(std::ostream& out, const RunSummary& s) {
  // Loss as a percentage of the expected deliveries, and 0 when nothing was expected so that there
  // is no division by zero; 5 lost of 1000 prints 0.500%.
  const double lossShare = s.expected ? 100.0 * static_cast<double>(s.lost) / static_cast<double>(s.expected) : 0;
  out << s.workload << "\n"
      << "  deliveries       " << s.deliveries << " of " << s.expected << " expected (" << s.sent << " messages sent)\n"
      << "  time             " << fixed(s.seconds, 3) << " s, first send to last delivery"
      << (s.timedOut ? " (stopped by the time limit)" : "") << "\n"
      << "  deliveries/s     " << rateInWords(s.deliveriesPerSecond()) << "\n"
      << "  latency          p50 " << milliseconds(s.latencyP50) << "  p99 " << milliseconds(s.latencyP99) << "  max "
      << milliseconds(s.latencyMax) << "\n"
      << "  loss             " << s.lost << " (" << fixed(lossShare, 3) << "%)\n"
      << "  order errors     " << s.orderErrors << "\n"
      << "  duplicates       " << s.duplicates << "\n"
      << "  corrupt          " << s.corrupt << "\n"
      << "  clients dropped  " << s.clientsDropped << "\n";
  if (s.serverCpuPerMillion)
    out << "  server CPU       " << fixed(*s.serverCpuPerMillion, 3) << " s per million deliveries\n";
  if (s.serverPeakRssKib)
    out << "  server peak RSS  " << fixed(static_cast<double>(*s.serverPeakRssKib) / 1024, 1) << " MiB\n";
  // The share is a fraction printed as a percent. Above 0.005, that is 0.50%, the text adds that
  // the latency measured the host too.
  if (s.hostStealShare)
    out << "  host steal       " << fixed(100 * *s.hostStealShare, 2) << "% of the machine's CPU time"
        << (*s.hostStealShare > disturbingStealShare ? " (the latency measured the host too)" : "") << "\n";
  // A share above 0.9 of one core flags that the tool itself may have set the pace of the run.
  out << "  bench CPU        " << fixed(100 * s.benchCpuShare, 0) << "% of one core"
      << (s.benchCpuShare > 0.9 ? " (the tool may have been the bottleneck)" : "") << "\n";
}

void printSummaryJson(std::ostream& out, const RunSummary& s) {
  // Strings go between quotes as they stand. Latencies go out in milliseconds with six decimals,
  // which keeps whole nanoseconds.
  out << "{\"target\":\"" << s.target << "\",\"transport\":\"" << s.transport << "\",\"kind\":\"" << s.kind
      << "\",\"clients\":" << s.clients << ",\"channels\":" << s.channels << ",\"size\":" << s.size
      << ",\"window\":" << s.window << ",\"rate\":" << fixed(s.rate, 3) << ",\"sent\":" << s.sent
      << ",\"expected\":" << s.expected << ",\"deliveries\":" << s.deliveries << ",\"seconds\":" << fixed(s.seconds, 6)
      << ",\"deliveries_per_s\":" << fixed(s.deliveriesPerSecond(), 1)
      << ",\"latency_p50_ms\":" << fixed(static_cast<double>(s.latencyP50) / 1e6, 6)
      << ",\"latency_p99_ms\":" << fixed(static_cast<double>(s.latencyP99) / 1e6, 6)
      << ",\"latency_max_ms\":" << fixed(static_cast<double>(s.latencyMax) / 1e6, 6) << ",\"lost\":" << s.lost
      << ",\"order_errors\":" << s.orderErrors << ",\"duplicates\":" << s.duplicates << ",\"corrupt\":" << s.corrupt
      << ",\"clients_dropped\":" << s.clientsDropped << ",\"timed_out\":" << (s.timedOut ? "true" : "false")
      << ",\"bench_cpu_share\":" << fixed(s.benchCpuShare, 3)
      << ",\"server_cpu_s_per_million\":" << (s.serverCpuPerMillion ? fixed(*s.serverCpuPerMillion, 4) : "null")
      << ",\"host_steal_share\":" << (s.hostStealShare ? fixed(*s.hostStealShare, 5) : "null")
      << ",\"server_peak_rss_kib\":" << (s.serverPeakRssKib ? std::to_string(*s.serverPeakRssKib) : "null") << "}\n";
}

}  // namespace bench
