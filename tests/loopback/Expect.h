/*
 * Assertion helpers that read a TestClient's next message and match both its type and its payload.
 * On a mismatch they report both sides in hex.
 */
#pragma once

#include <gtest/gtest.h>

#include "Protocol.h"
#include "TestClient.h"

namespace ostavin::test {

// The next message (heartbeats skipped) is exactly this type and payload.
inline ::testing::AssertionResult receives(TestClient& client, std::uint8_t type, const Bytes& payload,
                                           int timeoutMs = 2000) {
  // Heartbeats neither fail nor satisfy the check. A timeout gives the "nothing arrived" failure.
  std::optional<Message> message = client.receiveSkippingHeartbeats(timeoutMs);
  if (!message)
    return ::testing::AssertionFailure() << "nothing arrived; expected " << hex(payload);
  if (message->type != type || message->payload != payload)
    return ::testing::AssertionFailure() << "got type " << int{message->type} << " payload " << hex(message->payload)
                                         << "; expected type " << int{type} << " payload " << hex(payload);
  return ::testing::AssertionSuccess();
}

// The request goes out as type 0x00, and the answer must come back as type 0x00 with exactly
// `response` as its payload.
inline ::testing::AssertionResult respondsWith(TestClient& client, const Bytes& request, const Bytes& response) {
  client.sendMessage(0x00, request);
  return receives(client, 0x00, response);
}

}  // namespace ostavin::test
