#pragma once
// Cutting one framed TCP message out of received bytes; the header itself is Wire.h's.

#include <cstddef>
#include <cstdint>

#include "ostavin/Protocol.h"

namespace ostavin::client {

// A complete message inside a receive buffer; the payload is a view into that buffer.
struct Frame {
  std::uint8_t type = 0;         // whole type byte, low four bits included
  ByteView payload;              // payload bytes only
  std::size_t framedLength = 0;  // header plus payload
};

enum class CutResult {
  Complete,    // `frame` holds the first message
  Incomplete,  // more bytes are needed
  TooLarge,    // the header announces more than `largestFramed`: it can never fit
};

// Looks at the start of `bytes`. Any size class is accepted for any size; a message whose
// header and payload together exceed `largestFramed` is reported as TooLarge as soon as the
// header is readable, so a hostile size never makes the caller wait or grow.
CutResult cutFrame(ByteView bytes, std::size_t largestFramed, Frame& frame);

}  // namespace ostavin::client
