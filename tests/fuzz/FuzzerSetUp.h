#pragma once

#include "OfflineServer.h"

// Every target: the log is formatted as usual but goes nowhere.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ostavin::test::silenceLog();
  return 0;
}
