// UDP datagrams from registered and unregistered sources: registration, the sender checks and the
// in-place rewrites.
#include "FuzzerSetUp.h"

using namespace ostavin;

// Input: records of [source (bit 0: address, bits 1-2: port)][length][datagram bytes].
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test::Fuzzed fuzzer(4);
  fuzzer.populate();
  Server& server = fuzzer.server;
  const sf::IpAddress addresses[] = {sf::IpAddress(127, 0, 0, 1), sf::IpAddress(127, 0, 0, 2)};
  const std::uint16_t ports[] = {5000, 5001, 5002, 5003};
  // Peers 1 and 2 register their ports the way clients do.
  const std::uint8_t registrations[2][3] = {{0x70, 1, 0}, {0x70, 2, 0}};
  server.takeDatagram(registrations[0], addresses[0], ports[1]);
  server.takeDatagram(registrations[1], addresses[0], ports[2]);
  std::size_t at = 0;
  while (at + 2 <= size) {
    const sf::IpAddress& source = addresses[data[at] & 1];
    std::uint16_t port = ports[(data[at] >> 1) & 3];
    std::size_t length = data[at + 1];
    at += 2;
    std::size_t available = size - at;
    std::size_t taken = length < available ? length : available;
    server.takeDatagram({data + at, taken}, source, port);
    at += taken;
  }
  return 0;
}
