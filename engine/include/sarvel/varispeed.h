#pragma once

#include <cstddef>
#include <vector>

namespace sarvel
{
// Plays `source` (interleaved, `channels` per frame) at a changing speed into a new block of
// `outputFrames` frames, by linear interpolation. Output frame i reads at position p, which
// starts at 0 and then advances by rateCurve[i] (1.0 past the end of the curve). Positions
// outside the source read as silence, so output past its end is 0. An empty result comes
// back only for `channels` below 1 or no output frames.
std::vector<float> varispeed(const float* source, size_t sourceFrames, int channels,
                             const std::vector<double>& rateCurve, size_t outputFrames);

// A copy of `frameCount` interleaved frames in reverse frame order, the channels of each
// frame kept in their order. Empty for a null pointer or `channels` below 1.
std::vector<float> reverseFrames(const float* frames, size_t frameCount, int channels);
} // namespace sarvel
