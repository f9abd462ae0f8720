/*
 * Replaces the global operator new and delete, single and array forms, with malloc/free wrappers
 * that also count each allocation per thread. In sanitizer builds none of this is compiled, and
 * available() reports false.
 */
#include "allocation_counter.h"

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOVANEL_COUNT_ALLOCATIONS 0
#else
#define TOVANEL_COUNT_ALLOCATIONS 1
#endif

namespace
{
// Kept per thread, so allocations made by other threads never enter a caller's count.
thread_local long allocations = 0;
}

namespace allocationcounter
{
bool available()
{
    return TOVANEL_COUNT_ALLOCATIONS != 0;
}
long count()
{
    return allocations;
}
} // namespace allocationcounter

#if TOVANEL_COUNT_ALLOCATIONS
// Plain malloc and free, as the default operators do, plus the count.
void* operator new(std::size_t size)
{
    ++allocations;
    // A zero-byte request asks malloc for one byte, so the call still returns a usable pointer.
    if (void* p = std::malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t size)
{
    return operator new(size);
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
#endif
