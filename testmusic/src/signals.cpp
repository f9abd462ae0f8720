/*
 * Builds test signals at kSampleRate: a rounded frame grid, a click train made of the shared kick
 * click, and a sine that is identical on every channel. clickTrain and sine return an empty vector
 * when the length or the channel count is not positive.
 */
#include "testmusic/signals.h"

#include "dsp.h"
#include "testmusic/song.h"

#include <cmath>

namespace testmusic
{
std::vector<int64_t> gridFrames(double firstFrame, double periodFrames, int64_t frames)
{
    std::vector<int64_t> out;
    // The negated test also rejects a NaN period, and a period of at least one frame makes the
    // loop end. Example: firstFrame 0.4, period 2.5 and frames 6 give frames 0, 3 and 5.
    if (!(periodFrames >= 1.0) || !std::isfinite(firstFrame) || !std::isfinite(periodFrames))
        return out;
    for (int64_t k = 0;; ++k)
    {
        const double position = firstFrame + static_cast<double>(k) * periodFrames;
        if (position >= static_cast<double>(frames))
            break;
        // Positions before 0 are skipped without stopping the loop, and a position such as 5.6
        // that rounds up to `frames` is dropped.
        const int64_t f = std::llround(position);
        if (f >= 0 && f < frames)
            out.push_back(f);
    }
    return out;
}

std::vector<float> clickTrain(int64_t frames, const std::vector<int64_t>& clickFrames, float amplitude,
                              int channels)
{
    if (frames <= 0 || channels < 1)
        return {};
    std::vector<float> out(static_cast<size_t>(frames) * static_cast<size_t>(channels), 0.0f);
    // Unity gains put the same click on every channel; addClick cuts clicks that run past the end.
    const std::vector<float> unity(static_cast<size_t>(channels), 1.0f);
    for (int64_t f : clickFrames)
        if (f >= 0 && f < frames)
            detail::addClick(out, channels, f, amplitude, unity.data());
    return out;
}

std::vector<float> sine(int64_t frames, double frequencyHz, float amplitude, int channels, double phase)
{
    if (frames <= 0 || channels < 1)
        return {};
    const size_t width = static_cast<size_t>(channels);
    std::vector<float> out(static_cast<size_t>(frames) * width);
    // The phase comes from the frame index each time, so no rounding error builds up over long
    // signals.
    const double step = 2.0 * 3.141592653589793 * frequencyHz / kSampleRate;
    for (size_t i = 0; i < static_cast<size_t>(frames); ++i)
    {
        const float v = static_cast<float>(amplitude * std::sin(phase + step * static_cast<double>(i)));
        for (size_t c = 0; c < width; ++c)
            out[i * width + c] = v;
    }
    return out;
}
} // namespace testmusic
