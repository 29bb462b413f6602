#pragma once
// The server's figures in Prometheus' text format (version 0.0.4), as /metrics answers them.

#include <chrono>
#include <optional>
#include <string>

#include "Notification.h"

namespace ostavin::supervise {

// Content-Type of the text, as Prometheus asks for it.
inline constexpr const char* metricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The figures of the server's last status line (zero before its first) and the time since it was
// started. Totals are counters (`_total`), the rest gauges.
std::string metricsText(const std::optional<ServerFigures>& figures, std::chrono::milliseconds uptime);

}  // namespace ostavin::supervise
