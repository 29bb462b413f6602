// Well-framed messages with fuzzed payloads from peers that have names and share channels:
// every request handler and relay with state that makes their checks matter.
#include <string>

#include "FuzzerSetUp.h"

using namespace ostavin;

// Input: records of [peer (low 2 bits)][type][payload length][payload].
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test::Fuzzed fuzzer(4);
  fuzzer.populate();
  std::size_t at = 0;
  while (at + 3 <= size) {
    const PeerId peer{static_cast<std::uint16_t>(data[at] & 3)};
    std::uint8_t type = data[at + 1];
    std::size_t length = data[at + 2] % 254;
    at += 3;
    std::size_t available = size - at;
    std::size_t taken = length < available ? length : available;
    fuzzer.message(peer, type, std::string_view(reinterpret_cast<const char*>(data + at), taken));
    at += taken;
  }
  return 0;
}
