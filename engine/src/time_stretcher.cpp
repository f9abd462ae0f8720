#include "sarvel/time_stretcher.h"

#include "sarvel/phase_vocoder.h"
#include "sarvel/rubberband_stretcher.h"

#include <cmath>
#include <limits>

namespace sarvel
{
std::unique_ptr<TimeStretcher> makeTimeStretcher(int kind, int channels, double sampleRate)
{
    if (kind == rubberBandStretcherKind)
        return std::make_unique<RubberBandStretcher>(channels, sampleRate);
    return std::make_unique<PhaseVocoder>(channels, sampleRate);
}

int nearestSourceFrame(double position)
{
    constexpr double lowest = static_cast<double>(std::numeric_limits<int>::min());
    constexpr double highest = static_cast<double>(std::numeric_limits<int>::max());
    if (std::isnan(position))
        return 0;
    // std::round rounds halves away from zero, as every frame count of the engine does.
    const double rounded = std::round(position);
    if (rounded <= lowest)
        return std::numeric_limits<int>::min();
    if (rounded >= highest)
        return std::numeric_limits<int>::max();
    return static_cast<int>(rounded);
}
} // namespace sarvel
