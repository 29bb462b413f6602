#pragma once
// Turns one message from the server into an Event. Stateless and total: any bytes give an
// event, and what does not match a known layout exactly comes out as UnknownMessage.

#include <cstdint>
#include <optional>
#include <string_view>

#include "ostavin/Event.h"

namespace ostavin::client {

// A TCP message: its type byte and its payload. The revision of the connection decides how the
// Connect answer reads (revision 4 puts the session key behind the peer ID) and whether the
// messages revision 4 adds (ChannelState, the Connect answer of a session taken back, which
// decodes as Resumed) are known; under revision 3 they are UnknownMessage, as ever. `acknowledged`:
// the connection opened with the acknowledged Connect request, whose answer carries the server's
// `taken` behind the key and whose heartbeats carry it too.
Event decodeMessage(std::uint8_t typeByte, ByteView payload, Revision revision = Revision::Three,
                    bool acknowledged = false);

// Revision 4's Closing message ([reason u8][text], type C0): the server's last word on a
// connection. It is no event of its own: the client folds it into the Disconnected (or the
// Reconnecting) that the close brings. Nothing when the message is not a Closing.
struct Closing {
  ServerReason reason = ServerReason::None;
  std::string_view text;
};
std::optional<Closing> decodeClosing(std::uint8_t typeByte, ByteView payload);

// A UDP datagram, whole.
Event decodeDatagram(ByteView datagram);

}  // namespace ostavin::client
