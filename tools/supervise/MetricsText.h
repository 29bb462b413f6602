#pragma once
// The server's figures in Prometheus' text format (version 0.0.4), as /metrics answers them.

#include <chrono>
#include <optional>
#include <string>

#include "Notification.h"
#include "ServerEvents.h"

namespace ostavin::supervise {

// Content-Type of the text, as Prometheus asks for it.
inline constexpr const char* metricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// What the server's log lines told, when they come through the supervisor (ServerEvents.h).
struct LogFigures {
  std::size_t rooms = 0;
  LogCounts counts;
};

// The figures of the server's last status line (zero before its first), the time since it was
// started, and those read from its log when it is read. Totals are counters (`_total`), the rest
// gauges.
std::string metricsText(const std::optional<ServerFigures>& figures, std::chrono::milliseconds uptime,
                        const std::optional<LogFigures>& fromLog = std::nullopt);

}  // namespace ostavin::supervise
