// Raw bytes on peers' TCP streams, in receives of fuzzer-chosen sizes: framing, the dispatcher and
// every handler behind it, departures included.
#include "FuzzerSetUp.h"

using namespace ostavin;

// Input: records of [peer (low 2 bits)][chunk length][chunk bytes].
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test::Fuzzed fuzzer(4);
  fuzzer.populate();
  std::size_t at = 0;
  while (at + 2 <= size) {
    const PeerId peer{static_cast<std::uint16_t>(data[at] & 3)};
    std::size_t length = data[at + 1];
    if (length == 255)
      length = 40000;  // big receives reach the larger header classes and a full buffer
    at += 2;
    std::size_t available = size - at;
    std::size_t taken = length < available ? length : available;
    fuzzer.receive(peer, data + at, taken);
    at += taken;
  }
  return 0;
}
