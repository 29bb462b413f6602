#pragma once

#include <chrono>

#include "Limits.h"
#include "RateBudget.h"
#include "log/DiagnosticBudget.h"
#include "protocol/ReceiveBuffer.h"

namespace ostavin {

// What the server keeps of a peer's incoming stream: the bytes not yet handled, what the peer may
// still make the server do, and why it is not being read, if it is not.
struct PeerInput {
  ReceiveBuffer buffer;
  DiagnosticBudget diagnostics;
  RateBudget requests{requestBytesPerSecond, requestBurstBytes};  // what its requests may still cost
  RateBudget datagrams{udpBytesPerSecond, udpBurstBytes};         // bytes its datagrams may be relayed as
  bool heldBack = false;                                          // not read: it filled a congested receiver's backlog
  std::chrono::milliseconds lastReadHeld{0};                      // when it was last read while held back
  bool paused = false;                                            // not read: its requests spent their budget
  bool saidGoodbye = false;                                       // revision 4: leaves once its receive is handled
};

}  // namespace ostavin
