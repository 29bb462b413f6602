#include "server/PeerStream.h"

#include <algorithm>
#include <cstring>
#include <variant>

#include "Check.h"
#include "protocol/Compose.h"

namespace ostavin {

PeerStream::PeerStream(const Clock& clock, Registry& registry, Peers& peers, PeerOutput& output, Log& log,
                       OutgoingMessage& outgoing, Requests& requests, Relay& relay, Traffic& traffic)
    : clock(clock), registry(registry), peers(peers), output(output), log(log), outgoing(outgoing), requests(requests),
      relay(relay), traffic(traffic) {}

void PeerStream::read(PeerId id) { receive(id, false); }

// Receives go on while each fills the buffer's room (more is likely waiting) and relays something
// (what another receive buys is sends that merge; requests and keep-alives wait for the next pass),
// the budget lasts, the peer is still read, and every receiver keeps up: while one is behind, what
// more a sender's receive brings only fills its backlog, so flow control works one receive per
// pass, as it was made for.
void PeerStream::readReady(PeerId id) {
  for (std::size_t taken = 0; taken < peerReadBudget;) {
    const std::uint32_t room = peers.input(id).buffer.room();
    const std::uint64_t relayedBefore = relayedIn;
    const std::size_t received = receive(id, taken + room < peerReadBudget && !output.anyBehind());
    taken += received;
    if (received < room || relayedIn == relayedBefore || !registry.hasPeer(id) || !output.isReading(id) ||
        output.isOverflowed(id) || output.anyBehind())
      return;
  }
}

// One receive into the room behind the buffered bytes; returns the bytes it brought. `another`:
// one that fills the room is followed by another in this pass.
std::size_t PeerStream::receive(PeerId id, bool another) {
  ReceiveBuffer& input = peers.input(id).buffer;
  const std::uint32_t room = input.room();
  std::size_t received = 0;
  sf::Socket::Status status = output.connection(id).receive(input.end(), room, received);
  if (status == sf::Socket::Disconnected) {
    if (room == 0)
      peers.expel(id, wire::CloseReason::MessageTooLarge);
    else if (output.connection(id).broke())
      peers.lose(id, std::nullopt);  // a reset (on a receive or an earlier send): the link broke
    else
      peers.closedByClient(id);
    return 0;
  }
  if (status != sf::Socket::Done)
    return 0;
  input.bufferedCount += static_cast<std::uint32_t>(received);
  relay.setCopyAll(another && received == room);
  handleReceived(id);
  relay.setCopyAll(false);
  return received;
}

void PeerStream::take(PeerId id, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty() && registry.hasPeer(id) && output.isReading(id)) {
    ReceiveBuffer& input = peers.input(id).buffer;
    if (input.room() == 0) {
      peers.expel(id, wire::CloseReason::MessageTooLarge);
      return;
    }
    const std::size_t taken = std::min<std::size_t>(input.room(), bytes.size());
    std::memcpy(input.end(), bytes.data(), taken);
    input.bufferedCount += static_cast<std::uint32_t>(taken);
    bytes = bytes.subspan(taken);
    handleReceived(id);
    peers.departOverflowed();
  }
  output.flushOutboxes();  // a driver's bytes are a pass of their own
}

// Every complete message is handled in place (until one must wait), then what is left moves to the
// front of the buffer. What was relayed waits in the receivers' outboxes for the end of the pass,
// unless it still lies in this buffer. Whatever a receiver's backlog takes in meanwhile, and what
// it later does not take of this peer's messages, is counted as this peer's.
void PeerStream::handleReceived(PeerId id) {
  ReceiveBuffer& input = peers.input(id).buffer;
  output.setCause(id);
  input.cutMessages([this, id](std::uint8_t type, const std::uint8_t* payload, std::uint32_t size) {
    return handle(id, type, payload, size);
  });
  peers.took(id, input.bufferedOffset);  // the messages cut out of its stream: the session's `taken`
  output.flushBorrowed();                // relayed data still lies in this buffer: out it goes before the move
  output.setCause(std::nullopt);
  OSTAVIN_CHECK(!output.holdsBorrowed());
  input.compact();
  if (peers.input(id).saidGoodbye)
    peers.sayGoodbye(id);  // after the handling: nothing of it may be left in use
}

// One decoded message to the one handler of its kind. Returns false when it must wait (its sender
// has spent its request budget) or nothing more of the sender is worth handling (it is leaving at
// the next safe point).
bool PeerStream::handle(PeerId sender, std::uint8_t type, const std::uint8_t* payload, std::uint32_t size) {
  if (output.isOverflowed(sender))
    return false;
  if (decode::isWholeChannelMessage(type, size)) {  // the hot path, before the general decode
    ++traffic.messagesIn;
    ++relayedIn;
    relay.channelMessage(sender, decode::channelMessage(type, payload, size));
    return true;
  }
  const decode::Message message = decode::message(type, payload, size);
  switch (message.index()) {
  case 3:
    ++traffic.messagesIn;
    ++relayedIn;
    relay.peerMessage(sender, std::get<decode::PeerMessage>(message));
    return true;
  case 1: {
    // The only thing that keeps a peer alive; requests and relayed messages do not.
    ++traffic.messagesIn;
    registry.heardFrom(sender, clock.uptime());
    const auto& payload = std::get<decode::KeepAlive>(message).payload;
    if (peers.session(sender).acknowledged && payload.size() >= wire::streamPositionSize)
      peers.acknowledge(sender, decode::streamPosition(payload.data()));
    return true;
  }
  case 9:
    ++traffic.messagesIn;
    if (peers.session(sender).revision != 4)
      return true;  // an unknown request code under revision 3, ignored as ever
    // Whatever follows it is discarded: the session ends with this receive.
    peers.input(sender).saidGoodbye = true;
    return false;
  default:
    return handleRequest(sender, message);
  }
}

// Requests are paid for in what they make the server send and log; one that finds the budget spent
// waits, with everything behind it, until it has refilled. A too-short request is charged like
// the request it would have been; an empty one costs nothing but its diagnostic.
bool PeerStream::handleRequest(PeerId sender, const decode::Message& message) {
  const auto* shortOne = std::get_if<decode::TooShort>(&message);
  const bool costs = !std::holds_alternative<decode::Unhandled>(message) &&
                     !(shortOne && shortOne->rule->reaction == decode::Short::Diagnose);
  PeerInput& input = peers.input(sender);
  if (costs && !input.requests.available(clock.uptime())) {
    peers.setPaused(sender, true);
    return false;
  }
  ++traffic.messagesIn;
  const std::uint64_t before = output.composedBytes() + log.composedBytes();
  std::visit(
      [&](const auto& request) {
        using Kind = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<Kind, decode::SetName>)
          requests.naming.handle(sender, request);
        else if constexpr (std::is_same_v<Kind, decode::JoinChannel>)
          requests.joining.handle(sender, request);
        else if constexpr (std::is_same_v<Kind, decode::LeaveChannel>)
          requests.leaving.handle(sender, request);
        else if constexpr (std::is_same_v<Kind, decode::ChannelList>)
          requests.channelListing.handle(sender, request);
        else if constexpr (std::is_same_v<Kind, decode::TooShort>)
          tooShort(sender, request);
      },
      message);
  if (costs) {
    const std::uint64_t cost = output.composedBytes() + log.composedBytes() - before;
    input.requests.charge(clock.uptime(), std::max(cost, minimumRequestCost));
  }
  return true;
}

// What the decode table says a message too short for its kind gets.
void PeerStream::tooShort(PeerId sender, const decode::TooShort& message) {
  switch (message.rule->reaction) {
  case decode::Short::Refuse:
    output.send(sender, compose::refusal(outgoing, message.code, {}, message.rule->text));
    return;
  case decode::Short::Diagnose:
    logDiagnostic(message.rule->text, sender, message.payload);
    return;
  case decode::Short::Ignore:
    return;
  }
}

// Three red lines: what was too short and from whom, where its payload lay in the sender's
// receive buffer, and the ten bytes around it. Positions outside the buffer are shown as "-".
// On the journal the three are one entry. Within the sender's diagnostic budget and its
// address's only; the count of those left out comes first.
void PeerStream::logDiagnostic(std::string_view text, PeerId sender, const std::uint8_t* payload) {
  PeerInput& input = peers.input(sender);
  const Clock::Duration now = clock.uptime();
  RateBudget& address = addressDiagnostics.of(registry.peer(sender).address.toInteger(), now);
  if (!input.diagnostics.available(now) || !address.holds(now)) {
    input.diagnostics.countSuppressed();
    return;
  }
  input.diagnostics.spend(now);
  address.take(now);
  if (std::uint32_t suppressed = input.diagnostics.takeSuppressed())
    log.write(LogEvent::Diagnostic, sender, " | ", suppressed, " more too-short messages not logged");
  if (!log.enabled())
    return;
  const std::uint8_t* buffer = input.buffer.bytes.data();
  const std::int64_t position = payload - buffer;
  log.beginEntry();
  log.write(LogEvent::Diagnostic, text, sender);
  log.write(LogEvent::Diagnostic, "Buffer address: ", position);
  std::string& line = log.startLine();
  for (std::int64_t at = position - 6; at <= position + 3; ++at) {
    if (at >= 0 && at < std::int64_t{receiveBufferSize})
      appendLogPart(line, unsigned{buffer[at]});
    else
      line += '-';
    line += ' ';
  }
  log.finishLine(LogEvent::Diagnostic);
  log.endEntry();
}

void PeerStream::resumePaused() {
  if (peers.pausedCount() == 0)
    return;
  const Clock::Duration now = clock.uptime();
  resuming.clear();
  for (const auto& entry : peers.inputs().entries())
    if (entry.record->paused && entry.record->requests.availableAt(now) <= now)
      resuming.push_back(entry.id);
  for (PeerId id : resuming) {
    if (!registry.hasPeer(id))
      continue;  // departed meanwhile
    // What waited in its buffer first: it may spend the budget on that and pause once more.
    peers.setPaused(id, false);
    handleReceived(id);
    peers.departOverflowed();
  }
}

std::optional<Clock::Duration> PeerStream::nextResume() const {
  if (peers.pausedCount() == 0)
    return std::nullopt;
  std::optional<Clock::Duration> earliest;
  const Clock::Duration now = clock.uptime();
  for (const auto& entry : peers.inputs().entries()) {
    if (!entry.record->paused)
      continue;
    const Clock::Duration due = entry.record->requests.availableAt(now);
    if (!earliest || due < *earliest)
      earliest = due;
  }
  return earliest;
}

}  // namespace ostavin
