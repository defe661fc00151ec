#include "common/memory.hpp"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vetrik::memory {

void BoundRetainedMemory() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeAnswerBytes));
  // Without fast bins a freed chunk is merged at once, and a thread arena
  // whose top grows past the trim threshold that way gives it back at once.
  // Merged later, by the trim's own consolidation, it would stay: the trim
  // gives back the top of the main arena only, so after an unpaged list a
  // worker's arena could keep a whole answer's rows.
  mallopt(M_MXFAST, 0);
#endif
}

void ReleaseFreeMemory() {
  static std::atomic<bool> running{false};
  static std::atomic<bool> wanted{false};
  wanted.store(true);
  // Whoever finds no trim running runs them until no request is left; a
  // request made while the last one ran is seen by the outer check.
  while (wanted.load() && !running.exchange(true)) {
    while (wanted.exchange(false)) {
#if defined(__GLIBC__)
      malloc_trim(0);
#endif
    }
    running.store(false);
  }
}

}  // namespace vetrik::memory
