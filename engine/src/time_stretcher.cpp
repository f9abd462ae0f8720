/*
 * Builds the time stretcher a track plays through and holds two helpers the stretchers share. One
 * rounds a fractional source position to an int frame index. The other divides overlap-added
 * samples by their summed window weight.
 */
#include "sarvel/time_stretcher.h"

#include "sarvel/phase_vocoder.h"
#include "sarvel/rubberband_stretcher.h"

#include <cmath>
#include <limits>

namespace sarvel
{
std::unique_ptr<TimeStretcher> makeTimeStretcher(int kind, int channels, double sampleRate)
{
    // Any other kind, including unknown values, gets the phase vocoder.
    if (kind == rubberBandStretcherKind)
        return std::make_unique<RubberBandStretcher>(channels, sampleRate);
    return std::make_unique<PhaseVocoder>(channels, sampleRate);
}

int nearestSourceFrame(double position)
{
    constexpr double lowest = static_cast<double>(std::numeric_limits<int>::min());
    constexpr double highest = static_cast<double>(std::numeric_limits<int>::max());
    // NaN fails every comparison below, so it is caught first and maps to frame 0.
    if (std::isnan(position))
        return 0;
    // std::round rounds halves away from zero, as every frame count of the engine does.
    const double rounded = std::round(position);
    // Infinities and values beyond the int range saturate (3e9 gives INT_MAX) instead of
    // converting with undefined behaviour.
    if (rounded <= lowest)
        return std::numeric_limits<int>::min();
    if (rounded >= highest)
        return std::numeric_limits<int>::max();
    return static_cast<int>(rounded);
}

void normaliseAccumulated(const std::vector<float>& accumulator, const std::vector<float>& weights,
                          size_t frames, int channels, float minWeight, std::vector<float>& output)
{
    const size_t width = static_cast<size_t>(channels);
    output.assign(frames * width, 0.0f);
    for (size_t f = 0; f < frames; ++f)
    {
        const float weight = f < weights.size() ? weights[f] : 0.0f;
        // Frames with a weight at or below minWeight (or NaN), or with samples past the
        // accumulator, stay silent rather than being blown up by a tiny divisor. A weight of 0.5
        // gives a gain of 2.
        if (!(weight > minWeight) || (f + 1) * width > accumulator.size())
            continue;
        const float gain = 1.0f / weight;
        for (size_t c = 0; c < width; ++c)
            output[f * width + c] = accumulator[f * width + c] * gain;
    }
}
} // namespace sarvel
