// UDP datagrams from registered and unregistered sources: registration, the sender checks and the
// in-place rewrites.
#include "FuzzerSetUp.h"

using namespace ostavin;

// Input: records of [source (bit 0: address, bits 1-2: port)][length][datagram bytes].
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test::OfflineServer fuzzer(4);
  fuzzer.populate();
  Server& server = fuzzer.server;
  server.peers.get(1).udpPort = 5001;
  server.peers.get(2).udpPort = 5002;
  const sf::IpAddress addresses[] = {sf::IpAddress(127, 0, 0, 1), sf::IpAddress(127, 0, 0, 2)};
  const std::uint16_t ports[] = {5000, 5001, 5002, 5003};
  std::size_t at = 0;
  while (at + 2 <= size) {
    const sf::IpAddress& source = addresses[data[at] & 1];
    std::uint16_t port = ports[(data[at] >> 1) & 3];
    std::size_t length = data[at + 1];
    at += 2;
    std::size_t available = size - at;
    std::size_t taken = length < available ? length : available;
    std::memcpy(server.udpBuffer.data(), data + at, taken);
    server.handleDatagram(taken, source, port);
    at += taken;
  }
  return 0;
}
