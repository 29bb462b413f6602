#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "log/LogColor.h"

namespace ostavin {

// The journal's priorities (syslog's levels), written as "<N>" in front of a line on the journal.
enum class JournalPriority : std::uint8_t {
  Error = 3,    // the server cannot serve: the port is taken
  Warning = 4,  // something went wrong: a peer timed out, was too slow, broke the protocol or lost
                // its link; the log lost lines
  Notice = 5,   // the server serves
  Info = 6,     // what peers do, leaving on their own included
  Debug = 7,    // what peers ask to see
};

// What a line of the log reports. Its colour on a terminal and its priority in the journal both
// follow from it, in the one table below, so that `journalctl -p warning` picks out what the
// colours pick out on a terminal.
enum class LogEvent : std::uint8_t {
  StartUp,           // listening on the port
  BindFailure,       // the port is taken
  Admission,         // a peer connected
  NameChange,        // a peer set its name
  ChannelCreated,    // a join created a channel
  Join,              // a peer joined a channel
  Leave,             // a peer left a channel
  ChannelList,       // a peer asked for the channel list
  ChannelDestroyed,  // its last member, or its master, left
  Departure,         // a peer was made to leave or was lost: timed out, too slow a receiver, a message
                     // too large, its link broke, its session's grace ran out
  TimeOut,           // a peer sent no keep-alive in time
  Diagnostic,        // a malformed message, or the count of those not logged
  LinesDropped,      // the log's own: lines lost while standard output was blocked, or over its budget
  SessionLost,       // a revision-4 peer's connection ended; its session waits its grace period
  SessionResumed,    // a revision-4 session was taken back on a new connection
  ShuttingDown,      // the server was asked to stop
  Quit,              // a peer left on its own: it closed its connection or said goodbye
};

inline constexpr std::size_t logEventCount = static_cast<std::size_t>(LogEvent::Quit) + 1;

struct LogEventStyle {
  LogColor color;
  JournalPriority priority;
};

inline constexpr std::array<LogEventStyle, logEventCount> logEventStyles = {{
    {LogColor::LightRed, JournalPriority::Notice},   // StartUp
    {LogColor::LightRed, JournalPriority::Error},    // BindFailure
    {LogColor::LightYellow, JournalPriority::Info},  // Admission
    {LogColor::Yellow, JournalPriority::Info},       // NameChange
    {LogColor::LightCyan, JournalPriority::Info},    // ChannelCreated
    {LogColor::Cyan, JournalPriority::Info},         // Join
    {LogColor::DarkGray, JournalPriority::Info},     // Leave
    {LogColor::Green, JournalPriority::Debug},       // ChannelList
    {LogColor::LightRed, JournalPriority::Info},     // ChannelDestroyed
    {LogColor::Red, JournalPriority::Warning},       // Departure
    {LogColor::White, JournalPriority::Warning},     // TimeOut
    {LogColor::Red, JournalPriority::Warning},       // Diagnostic
    {LogColor::White, JournalPriority::Warning},     // LinesDropped
    {LogColor::Red, JournalPriority::Warning},       // SessionLost
    {LogColor::LightYellow, JournalPriority::Info},  // SessionResumed
    {LogColor::LightRed, JournalPriority::Notice},   // ShuttingDown
    {LogColor::Red, JournalPriority::Info},          // Quit: red on a terminal, as every departure
}};

// An event added without its style would be black and of priority 0 (an emergency).
constexpr bool everyEventStyled() {
  for (const LogEventStyle& style : logEventStyles)
    if (style.priority < JournalPriority::Error || style.priority > JournalPriority::Debug)
      return false;
  return true;
}
static_assert(everyEventStyled(), "every LogEvent has its line in logEventStyles");

constexpr LogEventStyle styleOf(LogEvent event) { return logEventStyles[static_cast<std::size_t>(event)]; }

}  // namespace ostavin
