#pragma once

#include <optional>

#include <gtest/gtest.h>

#include "Protocol.h"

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

template <typename Client>
::testing::AssertionResult respondsWith(Client& client, const Bytes& request, const Bytes& response) {
  client.sendMessage(0x00, request);
  return receives(client, 0x00, response);
}

}  // namespace ostavin::test
