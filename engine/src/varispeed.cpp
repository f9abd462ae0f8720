/*
 * Resamples interleaved audio by moving a fractional read position through the source. Each output
 * frame advances the position by one step from a rate curve and linearly interpolates between the
 * two neighbouring source frames. Positions outside the source read as silence. A separate helper
 * copies the frames in reverse order and keeps the channel order inside each frame.
 */
#include "sarvel/varispeed.h"

#include <cmath>

namespace sarvel
{
std::vector<float> varispeed(const float* source, size_t sourceFrames, int channels,
                             const std::vector<double>& rateCurve, size_t outputFrames)
{
    // No channels or no output frames gives an empty vector. Otherwise the result always holds
    // outputFrames·channels floats, zero-filled so that unread positions stay silent.
    if (channels < 1 || outputFrames == 0)
        return {};
    const size_t width = static_cast<size_t>(channels);
    std::vector<float> out(outputFrames * width, 0.0f);
    if (source == nullptr)
        sourceFrames = 0;

    const double end = static_cast<double>(sourceFrames);
    // The read position is in source frames: output frame i reads at the sum of the first i steps,
    // so steps of 0.5 read at 0, 0.5, 1.0.
    double p = 0.0;
    for (size_t i = 0; i < outputFrames; ++i)
    {
        // Output frames beyond the end of the curve advance at unity speed.
        const double step = i < rateCurve.size() ? rateCurve[i] : 1.0;
        // Only positions with a source frame on either side can be nonzero. The test also
        // keeps negative steps from reading before the source and a NaN step from reaching
        // the integer conversion.
        if (p > -1.0 && p < end)
        {
            const double whole = std::floor(p);
            const double t = p - whole;
            const long long f = static_cast<long long>(whole); // -1 <= f < sourceFrames
            const bool hasLeft = f >= 0;
            // A missing neighbour counts as silence, so p = 9.5 in a ten-frame source gives half
            // of the last frame.
            const bool hasRight = f + 1 < static_cast<long long>(sourceFrames);
            const float* l = hasLeft ? source + static_cast<size_t>(f) * width : nullptr;
            const float* r = hasRight ? source + static_cast<size_t>(f + 1) * width : nullptr;
            float* o = out.data() + i * width;
            for (size_t c = 0; c < width; ++c)
            {
                const float lv = l != nullptr ? l[c] : 0.0f;
                const float rv = r != nullptr ? r[c] : 0.0f;
                const float diff = rv - lv;
                // Computes lv + (rv - lv)·t in double; for finite samples, t = 0 returns lv
                // exactly.
                o[c] = static_cast<float>(static_cast<double>(diff) * t + static_cast<double>(lv));
            }
        }
        p += step;
    }
    return out;
}

std::vector<float> reverseFrames(const float* frames, size_t frameCount, int channels)
{
    if (frames == nullptr || channels < 1)
        return {};
    const size_t width = static_cast<size_t>(channels);
    std::vector<float> out(frameCount * width);
    for (size_t i = 0; i < frameCount; ++i)
    {
        // Output frame i takes source frame frameCount-1-i; with frameCount 0 the loop never runs,
        // so the subtraction cannot wrap.
        const float* from = frames + (frameCount - 1 - i) * width;
        for (size_t c = 0; c < width; ++c)
            out[i * width + c] = from[c];
    }
    return out;
}
} // namespace sarvel
