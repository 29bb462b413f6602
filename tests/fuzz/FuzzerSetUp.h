#pragma once

#include "InProcessServer.h"

// Every target: the log is formatted as usual but goes nowhere.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ostavin::test::silenceLog();
  return 0;
}

namespace ostavin::test {

// A server whose peers take nothing: the fuzzers only drive it.
struct Fuzzed : InProcessServer {
  explicit Fuzzed(int peerCount, const Settings& settings = {}) : InProcessServer(peerCount, settings, false) {}
};

}  // namespace ostavin::test
