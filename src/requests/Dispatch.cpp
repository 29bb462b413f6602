#include "protocol/Compose.h"
#include "server/Server.h"

namespace ostavin {

using wire::Category;
using wire::RequestCode;

// Routes one complete message by the high half of its type byte, and requests by their first byte.
// Anything without a handler is dropped without a word.
void Server::handleMessage(PeerId sender, std::uint8_t type, const std::uint8_t* payload, std::uint32_t size) {
  ++messagesIn;
  const Category category = wire::categoryOf(type);
  if (category != Category::ChannelMessage && category != Category::KeepAlive)
    closeChannelRun();  // whatever this sends or changes comes after the channel messages before it
  switch (category) {
  case Category::ChannelMessage:
    relayChannelMessage(sender, type, payload, size);
    return;
  case Category::PeerMessage:
    relayPeerMessage(sender, type, payload, size);
    return;
  case Category::KeepAlive:
    // The only thing that keeps a peer alive; requests and relayed messages do not.
    registry_.peer(sender).lastActivity = clock.uptime();
    return;
  case Category::Request:
    break;
  default:
    return;
  }
  if (size == 0) {
    logTooShort("Error: Message too short for a request. ID: ", sender, payload);
    return;
  }
  switch (static_cast<RequestCode>(payload[0])) {
  case RequestCode::SetName:
    handleSetName(sender, payload, size);
    return;
  case RequestCode::JoinChannel:
    handleJoinChannel(sender, payload, size);
    return;
  case RequestCode::LeaveChannel:
    handleLeaveChannel(sender, payload, size);
    return;
  case RequestCode::ChannelList:
    handleChannelList(sender, payload, size);
    return;
  default:
    return;
  }
}

void Server::sendRefusal(RequestCode code, PeerId to, std::string_view subject, std::string_view text,
                         std::string_view textEnd) {
  output.send(to, compose::refusal(outgoing, code, subject, text, textEnd));
}

// Three red lines: what was too short and from whom, where its payload lay in the sender's
// receive buffer, and the ten bytes around it. Positions outside the buffer are shown as "-".
// Within the sender's diagnostic budget only; the count of those left out comes first.
void Server::logTooShort(std::string_view text, PeerId sender, const std::uint8_t* payload) {
  PeerInput& input = inputs.get(sender);
  if (!input.diagnostics.allow(clock.uptime()))
    return;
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
