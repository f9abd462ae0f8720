#pragma once

// Counts, per thread, the calls of the global operator new and of pthread_mutex_lock and
// pthread_mutex_trylock (what std::mutex and JUCE's critical sections end in), so a test can show
// that a path allocates nothing and takes no lock. Not kept in sanitizer builds, whose runtimes bring
// their own versions of these functions.

namespace realtimecounters
{
// False when nothing is counted (sanitizer builds); tests then skip.
bool available();

// Allocations made by the calling thread so far.
long allocations();

// Mutex locks and lock attempts made by the calling thread so far.
long locks();
} // namespace realtimecounters
