#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "LogLine.h"
#include "Protocol.h"
#include "log/LogColor.h"

namespace ostavin::test {

// The next message, heartbeats skipped, from either kind of client: a loopback client waits for it
// up to `timeoutMs`; an in-process client has it at once or not at all.
template <typename Client>
std::optional<Message> nextMessage(Client& client, int timeoutMs) {
  if constexpr (requires { client.receiveSkippingHeartbeats(timeoutMs); })
    return client.receiveSkippingHeartbeats(timeoutMs);
  else
    return client.receiveSkippingHeartbeats();
}

// The next message (heartbeats skipped) is exactly this type and payload.
template <typename Client>
::testing::AssertionResult receives(Client& client, std::uint8_t type, const Bytes& payload, int timeoutMs = 2000) {
  std::optional<Message> message = nextMessage(client, timeoutMs);
  if (!message)
    return ::testing::AssertionFailure() << "nothing arrived; expected " << hex(payload);
  if (message->type != type || message->payload != payload)
    return ::testing::AssertionFailure() << "got type " << int{message->type} << " payload " << hex(message->payload)
                                         << "; expected type " << int{type} << " payload " << hex(payload);
  return ::testing::AssertionSuccess();
}

// The line is there, with exactly this text in this colour. Here and not beside LogLine: the fuzz
// targets link the log-line parser without the test framework.
inline ::testing::AssertionResult isLogLine(const std::optional<LogLine>& line, LogColor color, std::string_view text) {
  if (!line)
    return ::testing::AssertionFailure() << "no log line; expected \"" << text << "\"";
  if (line->text != text || line->color != color)
    return ::testing::AssertionFailure() << "log line \"" << line->raw << "\" (colour "
                                         << (line->color ? static_cast<int>(*line->color) : -1) << "); expected \""
                                         << text << "\" in colour " << static_cast<int>(color);
  return ::testing::AssertionSuccess();
}

template <typename Client>
::testing::AssertionResult respondsWith(Client& client, const Bytes& request, const Bytes& response) {
  client.sendMessage(0x00, request);
  return receives(client, 0x00, response);
}

// The three red lines of the diagnostic for an empty request from peer `id`, whose payload lay at
// `address` of a receive buffer that held nothing else yet (zeros, and "-" before its start).
template <typename Server>
::testing::AssertionResult logsEmptyRequest(Server& server, int id, int address) {
  std::string dump;
  for (int at = address - 6; at <= address + 3; ++at)
    dump += at < 0 ? "- " : "0 ";
  for (auto [text, line] : {std::pair{"Error: Message too short for a request. ID: " + std::to_string(id), 1},
                            std::pair{"Buffer address: " + std::to_string(address), 2}, std::pair{dump, 3}})
    if (::testing::AssertionResult logged = server.expectLog(LogColor::Red, text); !logged)
      return logged << " (line " << line << " of the diagnostic at " << address << ")";
  return ::testing::AssertionSuccess();
}

}  // namespace ostavin::test
