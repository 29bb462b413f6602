#pragma once
// Turns one message from the server into an Event. Stateless and total: any bytes give an
// event, and what does not match a known layout exactly comes out as UnknownMessage.

#include <cstdint>

#include "ostavin/Event.h"

namespace ostavin::client {

// A TCP message: its type byte and its payload.
Event decodeMessage(std::uint8_t typeByte, ByteView payload);

// A UDP datagram, whole.
Event decodeDatagram(ByteView datagram);

}  // namespace ostavin::client
