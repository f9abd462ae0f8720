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
    // Blocks of 16 MiB and more: decoded tracks of a minute or longer and long mix buffers. Smaller
    // ones (a rendered piece, a stretcher's buffers) stay in the heap, where reusing them is cheap;
    // fresh pages from the system for every piece cost the render thread a page fault per page and
    // made skips a third slower. Setting the threshold also stops glibc from moving it.
    mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
#endif
}
} // namespace tovanel
