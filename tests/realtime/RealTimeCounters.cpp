/*
 * Counts heap allocations and mutex locks per thread, so that tests can check that audio code does
 * neither. The global operator new variants and malloc, calloc, realloc, pthread_mutex_lock and
 * pthread_mutex_trylock are replaced by versions that count and then forward to the C library.
 * Calls made from code ranges registered through addForeignCode go into separate foreign counts.
 * Sanitizer builds compile none of the replacements, and available() then reports false.
 */
#include "RealTimeCounters.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include <dlfcn.h>
#include <pthread.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOVANEL_COUNT_REALTIME 0
#else
#define TOVANEL_COUNT_REALTIME 1
#endif

namespace
{
// Thread-local, so each getter reports only what the calling thread did since it started.
thread_local long allocationCount = 0;
thread_local long lockCount = 0;
thread_local long mallocCount = 0;
thread_local long foreignAllocationCount = 0;
thread_local long foreignLockCount = 0;
thread_local long recursiveLockCount = 0;

constexpr int maxForeignRanges = 8;
// Each range's bounds are written before foreignRanges is raised with release, and isForeign reads
// the count with acquire, so a reader never sees a range whose bounds are unset.
std::atomic<const void*> foreignBegin[maxForeignRanges];
std::atomic<const void*> foreignEnd[maxForeignRanges];
std::atomic<int> foreignRanges{0};

bool isForeign(const void* caller)
{
    const int n = foreignRanges.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i)
        if (caller >= foreignBegin[i].load(std::memory_order_relaxed) &&
            caller < foreignEnd[i].load(std::memory_order_relaxed))
            return true;
    return false;
}
} // namespace

namespace realtimecounters
{
bool available()
{
    return TOVANEL_COUNT_REALTIME != 0;
}
long allocations()
{
    return allocationCount;
}
long locks()
{
    return lockCount;
}
long mallocs()
{
    return mallocCount;
}
long foreignAllocations()
{
    return foreignAllocationCount;
}
long foreignLocks()
{
    return foreignLockCount;
}
long recursiveLocks()
{
    return recursiveLockCount;
}
// At most eight ranges are kept; further calls are ignored.
void addForeignCode(const void* begin, const void* end)
{
    const int i = foreignRanges.load();
    if (i >= maxForeignRanges)
        return;
    foreignBegin[i].store(begin);
    foreignEnd[i].store(end);
    foreignRanges.store(i + 1, std::memory_order_release);
}
} // namespace realtimecounters

#if TOVANEL_COUNT_REALTIME
// The C library's allocator under its own names, so the counted functions below do not count twice.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

namespace
{
__attribute__((always_inline)) inline void countAllocation(const void* caller, long& ownCount)
{
    if (isForeign(caller))
        ++foreignAllocationCount;
    else
        ++ownCount;
}

void* newBlock(std::size_t size, const void* caller)
{
    countAllocation(caller, allocationCount);
    // A zero-byte request is rounded up to one byte so that operator new still returns a distinct
    // block.
    return __libc_malloc(size != 0 ? size : 1);
}
} // namespace

// Plain malloc and free, as the default operators do, plus the count.
void* operator new(std::size_t size)
{
    // The return address is that of the code that called operator new, and it decides whether the
    // allocation counts as foreign.
    if (void* p = newBlock(size, __builtin_return_address(0)))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    if (void* p = newBlock(size, __builtin_return_address(0)))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return newBlock(size, __builtin_return_address(0));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return newBlock(size, __builtin_return_address(0));
}

extern "C" void* malloc(std::size_t size)
{
    countAllocation(__builtin_return_address(0), mallocCount);
    return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size)
{
    countAllocation(__builtin_return_address(0), mallocCount);
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, std::size_t size)
{
    countAllocation(__builtin_return_address(0), mallocCount);
    return __libc_realloc(p, size);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace
{
using LockFunction = int (*)(pthread_mutex_t*);

// The C library's own functions, looked up before main. The lookup takes none of these locks
// through this file's versions, so it cannot recurse.
LockFunction nextLock = nullptr;
LockFunction nextTryLock = nullptr;

// Priority 101 is the earliest that user code may ask for, so the real lock functions are usually
// found before other constructors take locks.
__attribute__((constructor(101))) void findLockFunctions()
{
    nextLock = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    nextTryLock = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
}

// Looks the function up on first use if a lock is taken before findLockFunctions has run.
LockFunction resolved(LockFunction& f, const char* name)
{
    if (f == nullptr)
        f = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, name));
    return f;
}
} // namespace

namespace
{
void countLock(const void* caller, const pthread_mutex_t* mutex)
{
    if (isForeign(caller))
    {
        ++foreignLockCount;
        return;
    }
    // Foreign locks are not split by kind. In glibc's kind field the low two bits hold the mutex
    // type.
    ++lockCount;
    // juce::CriticalSection is the one recursive mutex on the audio paths.
    if ((mutex->__data.__kind & 3) == PTHREAD_MUTEX_RECURSIVE_NP)
        ++recursiveLockCount;
}
} // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    countLock(__builtin_return_address(0), mutex);
    return resolved(nextLock, "pthread_mutex_lock")(mutex);
}

extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex)
{
    countLock(__builtin_return_address(0), mutex);
    return resolved(nextTryLock, "pthread_mutex_trylock")(mutex);
}
#endif
