// Bytes of new connections before and across their handshake, in receives of any size: pending
// slots, admission, refusals when the server is full.
#include <fcntl.h>

#include "FuzzerSetUp.h"

using namespace ostavin;

// Input: [peer limit][records of [op][chunk length (low 4 bits)][chunk bytes]]: op 0xFF adopts a new
// connection, any other op feeds the chunk to pending slot op & 3.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  test::Fuzzed fuzzer(0, Settings{.maxPeers = static_cast<std::uint16_t>(data[0] % 4)});
  Server& server = fuzzer.server;
  std::size_t at = 1;
  while (at + 2 <= size) {
    std::uint8_t op = data[at];
    std::size_t length = data[at + 1] & 15;
    at += 2;
    if (op == 0xFF) {
      server.adoptConnection(Connection::adopt(::open("/dev/null", O_RDWR | O_CLOEXEC), sf::IpAddress(127, 0, 0, 1)));
      continue;
    }
    std::size_t available = size - at;
    std::size_t taken = length < available ? length : available;
    server.takeHandshakeBytes(op & 3, {data + at, taken});
    at += taken;
  }
  return 0;
}
