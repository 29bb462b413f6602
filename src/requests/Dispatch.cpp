#include <algorithm>

#include "protocol/Compose.h"
#include "server/Server.h"

namespace ostavin {

using wire::Category;
using wire::RequestCode;

// Routes one complete message by the high half of its type byte, and requests by their first byte.
// Anything without a handler is dropped without a word. Returns false when the message must wait
// (its sender has spent its request budget) or nothing more of the sender is worth handling (it
// is leaving at the next safe point).
bool Server::handleMessage(PeerId sender, std::uint8_t type, const std::uint8_t* payload, std::uint32_t size) {
  if (output.isOverflowed(sender))
    return false;
  const Category category = wire::categoryOf(type);
  if (category != Category::ChannelMessage && category != Category::KeepAlive)
    closeChannelRun();  // whatever this sends or changes comes after the channel messages before it
  switch (category) {
  case Category::ChannelMessage:
    ++messagesIn;
    relayChannelMessage(sender, type, payload, size);
    return true;
  case Category::PeerMessage:
    ++messagesIn;
    relayPeerMessage(sender, type, payload, size);
    return true;
  case Category::KeepAlive:
    ++messagesIn;
    // The only thing that keeps a peer alive; requests and relayed messages do not.
    registry_.peer(sender).lastActivity = clock.uptime();
    return true;
  case Category::Request:
    break;
  default:
    ++messagesIn;
    return true;
  }
  if (size == 0) {
    ++messagesIn;
    logTooShort("Error: Message too short for a request. ID: ", sender, payload);
    return true;
  }
  const auto code = static_cast<RequestCode>(payload[0]);
  if (code != RequestCode::SetName && code != RequestCode::JoinChannel && code != RequestCode::LeaveChannel &&
      code != RequestCode::ChannelList) {
    ++messagesIn;
    return true;
  }
  // Requests are paid for in what they make the server send and log; one that finds the budget
  // spent waits, with everything behind it, until it has refilled.
  PeerInput& input = inputs.get(sender);
  if (!input.requests.available(clock.uptime())) {
    pause(sender);
    return false;
  }
  ++messagesIn;
  const std::uint64_t before = output.composedBytes() + log.composedBytes();
  switch (code) {
  case RequestCode::SetName:
    handleSetName(sender, payload, size);
    break;
  case RequestCode::JoinChannel:
    handleJoinChannel(sender, payload, size);
    break;
  case RequestCode::LeaveChannel:
    handleLeaveChannel(sender, payload, size);
    break;
  default:
    handleChannelList(sender, payload, size);
    break;
  }
  const std::uint64_t cost = output.composedBytes() + log.composedBytes() - before;
  input.requests.charge(clock.uptime(), std::max(cost, minimumRequestCost));
  return true;
}

void Server::sendRefusal(RequestCode code, PeerId to, std::string_view subject, std::string_view text,
                         std::string_view textEnd) {
  output.send(to, compose::refusal(outgoing, code, subject, text, textEnd));
}

// Three red lines: what was too short and from whom, where its payload lay in the sender's
// receive buffer, and the ten bytes around it. Positions outside the buffer are shown as "-".
// Within the sender's diagnostic budget and its address's only; the count of those left out
// comes first.
void Server::logTooShort(std::string_view text, PeerId sender, const std::uint8_t* payload) {
  PeerInput& input = inputs.get(sender);
  const Clock::Duration now = clock.uptime();
  RateBudget& address = addressDiagnostics.of(registry_.peer(sender).address.toInteger(), now);
  if (!input.diagnostics.available(now) || !address.holds(now)) {
    input.diagnostics.countSuppressed();
    return;
  }
  input.diagnostics.spend(now);
  address.take(now);
  logSuppressedDiagnostics(sender);
  const std::uint8_t* buffer = input.buffer.bytes.data();
  const std::int64_t position = payload - buffer;
  log.write(LogEvent::Diagnostic, text, sender);
  log.write(LogEvent::Diagnostic, "Buffer address: ", position);
  if (!log.enabled())
    return;
  std::string& line = log.startLine();
  for (std::int64_t at = position - 6; at <= position + 3; ++at) {
    if (at >= 0 && at < std::int64_t{receiveBufferSize})
      appendLogPart(line, unsigned{buffer[at]});
    else
      line += '-';
    line += ' ';
  }
  log.finishLine(LogEvent::Diagnostic);
}

void Server::logSuppressedDiagnostics(PeerId id) {
  if (std::uint32_t suppressed = inputs.get(id).diagnostics.takeSuppressed())
    log.write(LogEvent::Diagnostic, id, " | ", suppressed, " more too-short messages not logged");
}

}  // namespace ostavin
