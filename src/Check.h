#pragma once

#include <cstdio>
#include <cstdlib>

// Invariants that hold by construction: a broken one is a bug, never bad input. They are cheap (a
// comparison each), so they stay on in every build: a broken one stops the process where it broke,
// with the place in the message, instead of letting it go on with wrong data or read freed memory.
#ifndef OSTAVIN_CHECKS
#define OSTAVIN_CHECKS 1
#endif

namespace ostavin {

[[noreturn]] inline void checkFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

}  // namespace ostavin

#if OSTAVIN_CHECKS
#define OSTAVIN_CHECK(condition) ((condition) ? void(0) : ::ostavin::checkFailed(#condition, __FILE__, __LINE__))
#else
#define OSTAVIN_CHECK(condition) ((void)0)
#endif
