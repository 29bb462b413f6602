/*
 * Tests that metricsText writes the server's figures and uptime as a metrics page in which each
 * value comes with its own HELP and TYPE lines. The three running totals are typed as counters and
 * the rest as gauges. The comparison text is built once by expectedText, and each test fills in
 * only the six values, so a change to any name, help sentence or order shows up in every case.
 */
#include <gtest/gtest.h>

#include "MetricsText.h"

namespace ostavin::supervise {
namespace {

// Takes every value as ready-made text, so each test states exactly how a number must be printed
// (for example "61.005" rather than a float). The six metrics always appear in this order, each
// line ending in "\n", including the last.
std::string expectedText(const char* peers, const char* channels, const char* in, const char* out, const char* dropped,
                         const char* uptime) {
  return std::string("# HELP ostavin_peers Peers connected.\n"
                     "# TYPE ostavin_peers gauge\n"
                     "ostavin_peers ") +
         peers +
         "\n"
         "# HELP ostavin_channels Channels open.\n"
         "# TYPE ostavin_channels gauge\n"
         "ostavin_channels " +
         channels +
         "\n"
         "# HELP ostavin_messages_in_total Messages and datagrams received from peers.\n"
         "# TYPE ostavin_messages_in_total counter\n"
         "ostavin_messages_in_total " +
         in +
         "\n"
         "# HELP ostavin_messages_out_total Messages and datagrams relayed to peers.\n"
         "# TYPE ostavin_messages_out_total counter\n"
         "ostavin_messages_out_total " +
         out +
         "\n"
         "# HELP ostavin_slow_receivers_dropped_total Peers disconnected because they fell too far behind in reading "
         "what was sent to them.\n"
         "# TYPE ostavin_slow_receivers_dropped_total counter\n"
         "ostavin_slow_receivers_dropped_total " +
         dropped +
         "\n"
         "# HELP ostavin_uptime_seconds Time since the server was started.\n"
         "# TYPE ostavin_uptime_seconds gauge\n"
         "ostavin_uptime_seconds " +
         uptime + "\n";
}

TEST(MetricsText, EveryFigureWithItsHelpAndTypeTotalsAsCounters) {
  // 61005 ms becomes "61.005": whole seconds, a dot, then the milliseconds as three digits.
  EXPECT_EQ(metricsText(ServerFigures{3, 1, 120, 240, 2}, std::chrono::milliseconds(61005)),
            expectedText("3", "1", "120", "240", "2", "61.005"));
  // 18446744073709551615 is the largest 64-bit unsigned value, and it must print in full. 999 ms
  // keeps its leading zero as "0.999".
  EXPECT_EQ(metricsText(ServerFigures{0, 0, 18446744073709551615u, 0, 0}, std::chrono::milliseconds(999)),
            expectedText("0", "0", "18446744073709551615", "0", "0", "0.999"));
}

TEST(MetricsText, BeforeTheFirstStatusLineTheFiguresAreZero) {
  // With no figures yet (nullopt), the five server values print as 0 while uptime still counts. 40
  // ms is padded to "0.040", not "0.04".
  EXPECT_EQ(metricsText(std::nullopt, std::chrono::milliseconds(40)), expectedText("0", "0", "0", "0", "0", "0.040"));
}

}  // namespace
}  // namespace ostavin::supervise
