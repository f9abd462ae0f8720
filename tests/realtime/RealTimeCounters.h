#pragma once

// Counts, per thread, the calls of the global operator new, of the C library's malloc, calloc and
// realloc (what JUCE's heap blocks use), and of pthread_mutex_lock and pthread_mutex_trylock (what
// std::mutex and JUCE's critical sections end in), so a test can show that a path allocates nothing
// and takes no lock. Not kept in sanitizer builds, whose runtimes bring their own versions of these
// functions.
//
// Calls made directly from code that a test names as foreign (a plug-in's binary) are counted apart,
// and locks of recursive mutexes (juce::CriticalSection) are counted among the locks and once more on
// their own, so a test can exclude them by name and still report them.

namespace realtimecounters
{
// False when nothing is counted (sanitizer builds); tests then skip.
bool available();

// Allocations made by the calling thread so far.
long allocations();

// Mutex locks and lock attempts made by the calling thread so far (not foreign).
long locks();

// malloc, calloc and realloc calls made by the calling thread so far (not foreign; operator new's own
// calls are not counted here again).
long mallocs();

// Calls of operator new, malloc, calloc and realloc made directly from foreign code on this thread.
long foreignAllocations();
// Locks taken directly from foreign code on this thread.
long foreignLocks();
// Of locks(): those of recursive mutexes (juce::CriticalSection) on this thread.
long recursiveLocks();

// Names [begin, end) as foreign code (up to eight ranges; for all threads).
void addForeignCode(const void* begin, const void* end);

} // namespace realtimecounters
