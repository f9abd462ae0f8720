#include "sarvel/echo.h"

#include <cmath>
#include <cstddef>

namespace sarvel
{
void applyEcho(std::vector<float>& buffer, int channels, double sampleRate, double delaySeconds,
               double feedback, double mix)
{
    if (channels < 1)
        return;
    const size_t width = static_cast<size_t>(channels);
    const size_t frames = buffer.size() / width;
    const double delay = sampleRate * delaySeconds;
    // A delay of the whole buffer or more never reaches a frame: nothing would change, so
    // the line is never larger than the buffer itself.
    if (!std::isfinite(delay) || delay >= static_cast<double>(frames))
        return;
    const long long rounded = std::llround(delay);
    if (rounded < 1 || static_cast<size_t>(rounded) >= frames)
        return;
    const size_t d = static_cast<size_t>(rounded);

    std::vector<float> line(d * width, 0.0f);
    const float fb = static_cast<float>(feedback);
    const float wet = static_cast<float>(mix);
    size_t k = 0;
    for (size_t f = 0; f < frames; ++f)
    {
        float* sample = buffer.data() + f * width;
        float* held = line.data() + k * width;
        for (size_t c = 0; c < width; ++c)
        {
            const float x = sample[c];
            const float delayed = held[c];
            held[c] = delayed * fb + x;
            sample[c] = delayed * wet + x;
        }
        if (++k == d)
            k = 0;
    }
}
} // namespace sarvel
