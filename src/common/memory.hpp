// Giving memory back to the system after large answers.
//
// The allocator keeps what a call freed in its arenas for later calls; after an
// answer of many megabytes (an unpaged list) that would leave the resident set
// at the peak of the largest answer ever made, once per arena. The server asks
// for it to be returned after each large answer.
#pragma once

#include <cstddef>

namespace vetrik::memory {

// Answers at least this large are followed by a trim.
inline constexpr size_t kLargeAnswerBytes = 1024 * 1024;

// Returns the free memory of every arena to the system. Concurrent calls
// coalesce: while one trim runs, further requests make it run once more
// instead of running side by side. Takes a few milliseconds; not for I/O threads.
void ReleaseFreeMemory();

}  // namespace vetrik::memory
