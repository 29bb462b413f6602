#include "MetricsText.h"

#include <cstdio>

namespace ostavin::supervise {

std::string metricsText(const std::optional<ServerFigures>& figures, std::chrono::milliseconds uptime) {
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
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%lld.%03lld", static_cast<long long>(uptime.count() / 1000),
                static_cast<long long>(uptime.count() % 1000));
  text += "# HELP ostavin_uptime_seconds Time since the server was started.\n"
          "# TYPE ostavin_uptime_seconds gauge\n"
          "ostavin_uptime_seconds ";
  text += seconds;
  text += "\n";
  return text;
}

}  // namespace ostavin::supervise
