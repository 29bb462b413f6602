#pragma once

#include "log/DiagnosticBudget.h"
#include "protocol/ReceiveBuffer.h"

namespace ostavin {

// What the server keeps of a peer's incoming stream: the bytes not yet cut into messages, and how
// much the log may still say about malformed ones.
struct PeerInput {
  void reset() {
    buffer.reset();
    diagnostics.reset();
  }

  ReceiveBuffer buffer;
  DiagnosticBudget diagnostics;
};

}  // namespace ostavin
