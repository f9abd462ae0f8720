#include "tovanel/ProcessMemory.h"

#include <cstdlib> // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tovanel
{
void returnLargeBlocksToTheSystem()
{
#if defined(__GLIBC__)
    // A quarter of a megabyte is under a second of audio: smaller blocks stay in the heap, where
    // they are cheap to reuse. Setting the threshold also stops glibc from moving it.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}
} // namespace tovanel
