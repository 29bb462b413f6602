/*
 * Renders the server's figures as Prometheus text, each family as a HELP line, a TYPE line and its
 * samples. metricsText writes the five status-line figures from a table, then the uptime, then,
 * only when log figures are given, the log families through appendFamily and appendSample. Figures
 * not yet reported print as zeros rather than being left out, so which families appear depends
 * only on whether log figures were passed.
 */
#include "MetricsText.h"

#include <cstdio>

namespace ostavin::supervise {

namespace {

// The head of one family; it must come before that family's samples, since the format groups the
// samples under the HELP and TYPE that precede them.
void appendFamily(std::string& text, const char* name, const char* type, const char* help) {
  text += std::string("# HELP ") + name + " " + help + "\n";
  text += std::string("# TYPE ") + name + " " + type + "\n";
}

// `labels` arrives already formatted, braces included, or empty: name ostavin_peers_closed_total,
// labels {reason="left"} and value 4 give the line `ostavin_peers_closed_total{reason="left"} 4`.
void appendSample(std::string& text, const char* name, const char* labels, std::uint64_t value) {
  text += std::string(name) + labels + " " + std::to_string(value) + "\n";
}

// The figures read from the server's log lines. A line the server left out (over its rate limit)
// or dropped (its output blocked) is not counted: ostavin_log_lines_lost_total says how many.
void appendLogFigures(std::string& text, const LogFigures& log) {
  appendFamily(text, "ostavin_rooms", "gauge",
               "Channels the server holds, hidden ones included, as its log tells them: the Agones list rooms.");
  appendSample(text, "ostavin_rooms", "", log.rooms);
  appendFamily(text, "ostavin_peers_closed_total", "counter",
               "Peers gone, by how: left (on their own: a goodbye, or a revision-3 connection closed cleanly) or "
               "dropped (timed out, too slow a receiver, a message too large, a connection reset, a session whose "
               "grace ran out).");
  // One family with two label values, so that summing over `reason` gives every peer closed.
  appendSample(text, "ostavin_peers_closed_total", "{reason=\"left\"}", log.counts.peersLeft);
  appendSample(text, "ostavin_peers_closed_total", "{reason=\"dropped\"}", log.counts.peersDropped);
  appendFamily(text, "ostavin_peers_timed_out_total", "counter", "Peers that sent no keep-alive in time.");
  appendSample(text, "ostavin_peers_timed_out_total", "", log.counts.timedOut);
  appendFamily(text, "ostavin_sessions_lost_total", "counter",
               "Connections of revision-4 peers that ended with their session kept for its grace.");
  appendSample(text, "ostavin_sessions_lost_total", "", log.counts.sessionsLost);
  appendFamily(text, "ostavin_sessions_resumed_total", "counter", "Sessions taken back on a new connection.");
  appendSample(text, "ostavin_sessions_resumed_total", "", log.counts.sessionsResumed);
  appendFamily(text, "ostavin_log_lines_lost_total", "counter",
               "Log lines the server left out or dropped; the figures read from its log miss what they said.");
  appendSample(text, "ostavin_log_lines_lost_total", "", log.counts.linesLost);
}

}  // namespace

std::string metricsText(const std::optional<ServerFigures>& figures, std::chrono::milliseconds uptime,
                        const std::optional<LogFigures>& fromLog) {
  // Before the first status line every one of the five families reads 0.
  const ServerFigures shown = figures.value_or(ServerFigures{});
  const struct {
    const char* name;
    const char* type;
    const char* help;
    std::uint64_t value;
  } families[] = {
      {"ostavin_peers", "gauge", "Peers connected.", shown.peers},
      {"ostavin_channels", "gauge", "Channels open.", shown.channels},
      {"ostavin_messages_in_total", "counter", "Messages and datagrams received from peers.", shown.messagesIn},
      {"ostavin_messages_out_total", "counter", "Messages and datagrams relayed to peers.", shown.messagesOut},
      {"ostavin_slow_receivers_dropped_total", "counter",
       "Peers disconnected because they fell too far behind in reading what was sent to them.",
       shown.slowReceiversDropped},
  };
  std::string text;
  for (const auto& family : families) {
    text += std::string("# HELP ") + family.name + " " + family.help + "\n";
    text += std::string("# TYPE ") + family.name + " " + family.type + "\n";
    text += std::string(family.name) + " " + std::to_string(family.value) + "\n";
  }
  // Milliseconds become seconds with three decimals: 65432 ms gives "65.432" and 5 ms gives
  // "0.005", since %03lld pads the fraction with zeros; 32 bytes hold any such text.
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%lld.%03lld", static_cast<long long>(uptime.count() / 1000),
                static_cast<long long>(uptime.count() % 1000));
  text += "# HELP ostavin_uptime_seconds Time since the server was started.\n"
          "# TYPE ostavin_uptime_seconds gauge\n"
          "ostavin_uptime_seconds ";
  text += seconds;
  text += "\n";
  // The log families come last, after the uptime.
  if (fromLog)
    appendLogFigures(text, *fromLog);
  return text;
}

}  // namespace ostavin::supervise
