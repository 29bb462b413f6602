// UDP datagrams from registered and unregistered sources: registration, the sender checks and the
// in-place rewrites.
#include <algorithm>
#include <vector>

#include "FuzzerSetUp.h"

using namespace ostavin;

// Input: records of [source (bit 0: address, bits 1-2: port, bit 3: the session key of peer 4 in
// bytes 3 to 18, as a revision-4 registration carries it)][length][datagram bytes].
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
  // Peer 4 speaks revision 4: its registrations need its key.
  const test::InProcessServer::Opening revision4 = fuzzer.openRevision4();
  std::vector<std::uint8_t> datagram;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const sf::IpAddress& source = addresses[data[at] & 1];
    std::uint16_t port = ports[(data[at] >> 1) & 3];
    std::size_t length = data[at + 1];
    at += 2;
    std::size_t available = size - at;
    std::size_t taken = length < available ? length : available;
    datagram.assign(data + at, data + at + taken);
    if ((data[at - 2] & 8) != 0 && datagram.size() >= 3 + revision4.key.size())
      std::copy(revision4.key.begin(), revision4.key.end(), datagram.begin() + 3);
    server.takeDatagram(datagram, source, port);
    at += taken;
  }
  return 0;
}
