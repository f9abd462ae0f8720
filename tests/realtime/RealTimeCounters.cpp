#include "RealTimeCounters.h"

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
thread_local long allocationCount = 0;
thread_local long lockCount = 0;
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
} // namespace realtimecounters

#if TOVANEL_COUNT_REALTIME
// Plain malloc and free, as the default operators do, plus the count.
void* operator new(std::size_t size)
{
    ++allocationCount;
    if (void* p = std::malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    ++allocationCount;
    return std::malloc(size != 0 ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return operator new(size, std::nothrow);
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

__attribute__((constructor(101))) void findLockFunctions()
{
    nextLock = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    nextTryLock = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
}

LockFunction resolved(LockFunction& f, const char* name)
{
    if (f == nullptr)
        f = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, name));
    return f;
}
} // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    ++lockCount;
    return resolved(nextLock, "pthread_mutex_lock")(mutex);
}

extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex)
{
    ++lockCount;
    return resolved(nextTryLock, "pthread_mutex_trylock")(mutex);
}
#endif
