#include "protocol/MessageHeader.h"
#include "requests/RequestCode.h"
#include "server/Server.h"

namespace ostavin {

// Routes one complete message by the high half of its type byte, and requests by their first byte.
// Anything without a handler is dropped without a word.
void Server::handleMessage(PeerId sender, std::uint8_t type, const std::uint8_t* payload, std::uint32_t size) {
  switch (type >> 4) {
  case ChannelMessageCategory:
    relayChannelMessage(sender, type, payload, size);
    return;
  case PeerMessageCategory:
    relayPeerMessage(sender, type, payload, size);
    return;
  case KeepAliveCategory:
    // The only thing that keeps a peer alive; requests and relayed messages do not.
    peers.get(sender).lastActivity = uptime();
    return;
  case RequestCategory:
    break;
  default:
    return;
  }
  if (size == 0) {
    logTooShort("Error: Message too short for a request. ID: ", sender, payload);
    return;
  }
  switch (payload[0]) {
  case SetName:
    handleSetName(sender, payload, size);
    return;
  case JoinChannel:
    handleJoinChannel(sender, payload, size);
    return;
  case LeaveChannel:
    handleLeaveChannel(sender, payload, size);
    return;
  case ChannelList:
    handleChannelList(sender, payload, size);
    return;
  default:
    return;
  }
}

void Server::sendRefusal(std::uint8_t code, PeerId to, std::string_view subject, std::string_view text,
                         std::string_view textEnd) {
  outgoing.start(ResponseType);
  outgoing.appendByte(code);
  outgoing.appendByte(Refused);
  outgoing.appendByte(static_cast<std::uint8_t>(subject.size()));
  outgoing.appendBytes(subject);
  outgoing.appendBytes(text);
  outgoing.appendBytes(textEnd);
  sendToPeer(peers.get(to), outgoing.frame());
}

// Three red lines: what was too short and from whom, where its payload lay in the sender's
// receive buffer, and the ten bytes around it. Positions outside the buffer are shown as "-".
void Server::logTooShort(std::string_view text, PeerId sender, const std::uint8_t* payload) {
  const std::uint8_t* buffer = peers.get(sender).receiveBuffer.data();
  const std::int64_t position = payload - buffer;
  log(Red, text, sender);
  log(Red, "Buffer address: ", position);
  if (!logEnabled)
    return;
  logText.clear();
  for (std::int64_t at = position - 6; at <= position + 3; ++at) {
    if (at >= 0 && at < std::int64_t{receiveBufferSize})
      appendLogPart(logText, unsigned{buffer[at]});
    else
      logText += '-';
    logText += ' ';
  }
  writeLogLine(Red, logText);
}

} // namespace ostavin
