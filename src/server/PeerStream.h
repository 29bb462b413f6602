#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Clock.h"
#include "Limits.h"
#include "log/Log.h"
#include "output/PeerOutput.h"
#include "peers/Peers.h"
#include "protocol/Decode.h"
#include "protocol/OutgoingMessage.h"
#include "registry/Registry.h"
#include "relay/Relay.h"
#include "relay/Traffic.h"
#include "requests/Requests.h"

namespace ostavin {

// A peer's incoming stream, from the receive to the handlers: one receive into the room behind
// the buffered bytes, the cutting into messages, the decode step, the request budget, and one
// switch that hands each decoded message to the one handler of its kind.
class PeerStream {
public:
  PeerStream(const Clock& clock, Registry& registry, Peers& peers, PeerOutput& output, Log& log,
             OutgoingMessage& outgoing, Requests& requests, Relay& relay, Traffic& traffic);

  // One receive from a peer (a held-back sender's due read). A full buffer asks for 0 bytes, which
  // reads as a closed connection: a message that cannot fit can never complete, so the peer leaves.
  // A connection the client closed is a departure; one that broke (a reset) is lost: a revision-4
  // session waits its grace period for its client to come back.
  void read(PeerId id);
  // A ready peer: receives until its socket is empty or peerReadBudget is spent.
  void readReady(PeerId id);
  // Bytes from a peer's stream, as receives would bring them; a peer the loop would not read now
  // (held back, out of budget) takes nothing more.
  void take(PeerId id, std::span<const std::uint8_t> bytes);

  // Peers out of budget whose budget has refilled: what waited in their buffer is handled, and the
  // loop reads them again (unless they spend it all once more).
  void resumePaused();
  std::optional<Clock::Duration> nextResume() const;

private:
  std::size_t receive(PeerId id, bool another);
  void handleReceived(PeerId id);
  bool handle(PeerId sender, std::uint8_t type, const std::uint8_t* payload, std::uint32_t size);
  bool handleRequest(PeerId sender, const decode::Message& request);
  void tooShort(PeerId sender, const decode::TooShort& message);
  void logDiagnostic(std::string_view text, PeerId sender, const std::uint8_t* payload);

  const Clock& clock;
  Registry& registry;
  Peers& peers;
  PeerOutput& output;
  Log& log;
  OutgoingMessage& outgoing;
  Requests& requests;
  Relay& relay;
  Traffic& traffic;
  AddressDiagnostics addressDiagnostics;  // diagnostic budgets by client address
  std::vector<PeerId> resuming;           // the paused peers due, taken before any is handled
  std::uint64_t relayedIn = 0;            // channel and peer messages handed to the relay
};

}  // namespace ostavin
