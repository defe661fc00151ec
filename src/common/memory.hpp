// Giving memory back to the system after large answers.
//
// The allocator keeps what a call freed in its arenas for later calls; after an
// answer of many megabytes (an unpaged list) that would leave the resident set
// at the peak of the largest answer ever made, once per arena. Three things
// keep it bounded: blocks of a MiB and more are mapped on their own and
// unmapped when freed (a fixed threshold: by default the allocator raises it to
// the largest block freed, and with it how much each arena keeps), freed
// chunks are merged at once (no fast bins), so that the top of a thread arena
// shrinks as it is freed, and the server asks for the free memory of every
// arena to be returned after each large answer.
#pragma once

#include <cstddef>

namespace vetrik::memory {

// Answers at least this large are followed by a trim; blocks at least this
// large are mapped on their own.
inline constexpr size_t kLargeAnswerBytes = 1024 * 1024;

// Fixes the allocator's threshold for blocks mapped on their own and turns its
// fast bins off, so that freed memory merges at once. Call once at start-up,
// before any thread is made.
void BoundRetainedMemory();

// Returns the free memory of every arena to the system. Concurrent calls
// coalesce: while one trim runs, further requests make it run once more
// instead of running side by side. Takes a few milliseconds; not for I/O threads.
void ReleaseFreeMemory();

}  // namespace vetrik::memory
