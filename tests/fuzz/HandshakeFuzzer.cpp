// Bytes of new connections before and across their handshake, in receives of any size: pending
// slots, admission, refusals when the server is full.
#include "FuzzerSetUp.h"

using namespace ostavin;

// Input: [peer limit][records of [slot (low 2 bits)][chunk length (low 4 bits)][chunk bytes]].
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  test::OfflineServer fuzzer(0);
  Server& server = fuzzer.server;
  server.maxPeers = data[0] % 4;
  std::size_t at = 1;
  while (at + 2 <= size) {
    std::uint16_t slot = data[at] & 3;
    std::size_t length = data[at + 1] & 15;
    at += 2;
    if (!server.pending.contains(slot)) {
      server.pending.create(slot);
      server.pending.get(slot).socket = new PeerSocket;
    }
    PendingConnection& connection = server.pending.get(slot);
    std::size_t room = handshakeSize - connection.received;
    std::size_t available = size - at;
    std::size_t taken = length < available ? length : available;
    if (taken > room)
      taken = room;
    if (taken == 0) {
      server.removePending(slot);  // a receive with no room reads as a closed connection
      continue;
    }
    std::memcpy(connection.handshake.data() + connection.received, data + at, taken);
    at += taken;
    server.takeHandshakeBytes(slot, static_cast<std::uint32_t>(taken));
  }
  return 0;
}
