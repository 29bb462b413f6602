/*
 * Tests readNotification, which splits a datagram into newline-separated NAME=VALUE lines and
 * fills a Notification with four parts: the ready and watchdog flags, the status text and the
 * figures. Names it does not know, lines without '=' and empty lines are passed over. The figures
 * count only when all five are present as valid unsigned 64-bit decimals. One bad or missing
 * figure leaves figures empty while the other parts are still read.
 */
#include <gtest/gtest.h>

#include "Notification.h"

namespace ostavin::supervise {
namespace {

// All five figures with no trailing newline, so cases append "\n" plus an extra line. When a name
// repeats, the later value is the one read: appending X_OSTAVIN_PEERS=18446744073709551615 yields
// that peer count with the other four unchanged.
const std::string figuresText = "X_OSTAVIN_PEERS=3\nX_OSTAVIN_CHANNELS=1\nX_OSTAVIN_MESSAGES_IN=120\n"
                                "X_OSTAVIN_MESSAGES_OUT=240\nX_OSTAVIN_SLOW_RECEIVERS_DROPPED=2";
// Field order is peers, channels, messages in, messages out, slow receivers dropped, matching
// figuresText.
const ServerFigures figures{3, 1, 120, 240, 2};

TEST(Notification, ReadsWhatTheServerSendsAndPassesOverTheRest) {
  // Each case names itself in `what`, so a failure says which datagram broke. An empty initializer
  // gives a Notification with nothing set.
  const struct {
    const char* what;
    std::string datagram;
    Notification expected;
  } cases[] = {
      {"ready", "READY=1", {true, false, std::nullopt, std::nullopt}},
      {"watchdog", "WATCHDOG=1", {false, true, std::nullopt, std::nullopt}},
      {"a status line with its figures, as the server sends it",
       "STATUS=3 peers, 1 channel\n" + figuresText,
       {false, false, "3 peers, 1 channel", figures}},
      {"figures in another order, a trailing newline",
       "X_OSTAVIN_SLOW_RECEIVERS_DROPPED=2\nX_OSTAVIN_MESSAGES_OUT=240\n"
       "X_OSTAVIN_MESSAGES_IN=120\nX_OSTAVIN_CHANNELS=1\nX_OSTAVIN_PEERS=3\n",
       {false, false, std::nullopt, figures}},
      {"the largest figure",
       "STATUS=\n" + figuresText + "\nX_OSTAVIN_PEERS=18446744073709551615",
       {false, false, "", ServerFigures{18446744073709551615u, 1, 120, 240, 2}}},
      {"several assignments in one datagram", "READY=1\nSTATUS=up\nWATCHDOG=1", {true, true, "up", std::nullopt}},
      {"READY=0 and a watchdog that asks for a failure are not pings",
       "READY=0\nWATCHDOG=trigger",
       {false, false, std::nullopt, std::nullopt}},
      {"unknown assignments, lines without '=', empty lines",
       "MAINPID=7\nnonsense\n\nX_OTHER=1\nREADY=1",
       {true, false, std::nullopt, std::nullopt}},
      {"a figure missing: none of them",
       "STATUS=x\nX_OSTAVIN_PEERS=3\nX_OSTAVIN_CHANNELS=1",
       {false, false, "x", std::nullopt}},
      {"a figure that is not a number: none",
       figuresText + "\nX_OSTAVIN_PEERS=3x",
       {false, false, std::nullopt, std::nullopt}},
      {"a negative figure: none", figuresText + "\nX_OSTAVIN_CHANNELS=-1", {false, false, std::nullopt, std::nullopt}},
      {"an empty figure: none", figuresText + "\nX_OSTAVIN_MESSAGES_IN=", {false, false, std::nullopt, std::nullopt}},
      {"a figure past 64 bits: none",
       figuresText + "\nX_OSTAVIN_MESSAGES_OUT=18446744073709551616",
       {false, false, std::nullopt, std::nullopt}},
      {"a status line keeps its '=' signs", "STATUS=a=b", {false, false, "a=b", std::nullopt}},
      {"nothing", "", {}},
  };
  // Every field is checked separately so that one failure shows which part was misread.
  for (const auto& c : cases) {
    const Notification read = readNotification(c.datagram);
    EXPECT_EQ(read.ready, c.expected.ready) << c.what;
    EXPECT_EQ(read.watchdog, c.expected.watchdog) << c.what;
    EXPECT_EQ(read.status, c.expected.status) << c.what;
    // Figures are compared in two steps: first whether both are present, then the values only when
    // both are.
    EXPECT_EQ(read.figures.has_value(), c.expected.figures.has_value()) << c.what;
    if (read.figures && c.expected.figures) {
      EXPECT_TRUE(*read.figures == *c.expected.figures) << c.what;
    }
  }
}

}  // namespace
}  // namespace ostavin::supervise
