// In-process cost of the hot path without sockets: one receive's worth of messages handed to the
// server as a receive would bring them, cut, decoded, dispatched and relayed into the receivers'
// outboxes. The flush's sends fail at once on peers that take nothing, so socket costs are left
// out; the load generator in tools/bench measures those.
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "InProcessServer.h"

using namespace ostavin;

namespace {

std::vector<std::uint8_t> repeated(std::uint8_t type, const std::string& payload, std::size_t bytes) {
  std::vector<std::uint8_t> frame = {type, static_cast<std::uint8_t>(payload.size())};
  frame.insert(frame.end(), payload.begin(), payload.end());
  std::vector<std::uint8_t> stream;
  while (stream.size() + frame.size() <= bytes)
    stream.insert(stream.end(), frame.begin(), frame.end());
  return stream;
}

// Eight peers in channel 0.
test::InProcessServer& channelOfEight() {
  static test::InProcessServer* server = [] {
    auto* offline = new test::InProcessServer(8, Settings{.logEnabled = false}, false);
    for (std::uint16_t number = 0; number < 8; ++number) {
      const PeerId id{number};
      offline->message(id, 0x00, "\x01p" + std::to_string(number));
      offline->message(id, 0x00, std::string("\x02\x00", 2) + "room");
    }
    return offline;
  }();
  return *server;
}

void cutOneReceive(test::InProcessServer& offline, const std::vector<std::uint8_t>& stream) {
  offline.receive(PeerId{0}, stream.data(), stream.size());
}

void channelMessages(benchmark::State& state) {
  std::string payload(std::string("\x01\x00\x00", 3) + std::string(static_cast<std::size_t>(state.range(0)), 'd'));
  std::vector<std::uint8_t> stream = repeated(0x20, payload, 16384);
  std::size_t messages = stream.size() / (payload.size() + 2);
  test::InProcessServer& offline = channelOfEight();
  for (auto _ : state)
    cutOneReceive(offline, stream);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages * 7));  // deliveries
}
BENCHMARK(channelMessages)->Arg(32)->Arg(200);

void peerMessages(benchmark::State& state) {
  std::vector<std::uint8_t> stream =
      repeated(0x30, std::string("\x01\x00\x00\x03\x00", 5) + std::string(32, 'd'), 16384);
  std::size_t messages = stream.size() / 39;
  test::InProcessServer& offline = channelOfEight();
  for (auto _ : state)
    cutOneReceive(offline, stream);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages));
}
BENCHMARK(peerMessages);

void keepAlives(benchmark::State& state) {
  std::vector<std::uint8_t> stream = repeated(0x90, "", 16384);
  test::InProcessServer& offline = channelOfEight();
  for (auto _ : state)
    cutOneReceive(offline, stream);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (stream.size() / 2)));
}
BENCHMARK(keepAlives);

}  // namespace

BENCHMARK_MAIN();
