#pragma once

namespace tovanel
{
/** Large blocks (decoded tracks, long mix buffers) are taken straight from the system and given back
    to it when freed, so the resident size follows what the library and the mix hold. Left alone,
    glibc raises its threshold after the first such block is freed and serves later ones from its
    heap, where freed blocks stay resident. Call once at start-up, before the first large allocation. */
void returnLargeBlocksToTheSystem();
} // namespace tovanel
