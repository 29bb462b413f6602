#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace bench {

// What a run measured, printed at its end.
struct RunSummary {
  std::string workload;  // the options in words, for the reader
  std::string target, transport, kind;
  int clients = 0, channels = 0;
  std::uint64_t size = 0;
  int window = 0;  // 0 when sending at a rate
  double rate = 0;

  std::uint64_t sent = 0;                                        // messages sent, all senders
  std::uint64_t expected = 0;                                    // deliveries the sent messages call for
  std::uint64_t deliveries = 0;                                  // distinct deliveries that arrived intact
  double seconds = 0;                                            // from the first send to the last delivery
  std::uint64_t latencyP50 = 0, latencyP99 = 0, latencyMax = 0;  // nanoseconds
  std::uint64_t lost = 0, orderErrors = 0, duplicates = 0;
  std::uint64_t corrupt = 0;                  // bad probe check, wrong size, or from a sender or channel
                                              // that could not have sent it to this receiver
  int clientsDropped = 0;                     // connections the server closed or that failed
  bool timedOut = false;                      // the time limit ended the run before every message was sent
  double benchCpuShare = 0;                   // this tool's CPU time over the run's wall time: near 1 means
                                              // the tool, not the server, may have set the pace
  std::optional<double> serverCpuPerMillion;  // server CPU seconds per million deliveries
  std::optional<double> hostStealShare;       // of the machine's CPU time over the run, the share the
                                              // hypervisor gave to others: then the latency
                                              // measures the host, not the target
  std::optional<std::uint64_t> serverPeakRssKib;

  double deliveriesPerSecond() const { return seconds > 0 ? static_cast<double>(deliveries) / seconds : 0; }
};

void printSummaryText(std::ostream& out, const RunSummary& summary);
void printSummaryJson(std::ostream& out, const RunSummary& summary);

}  // namespace bench
