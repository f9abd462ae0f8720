#pragma once

#include <vector>

namespace sarvel
{
// Feedback echo over the whole interleaved `buffer`, in place, in single precision. The
// delay is sampleRate × delaySeconds frames to the nearest integer (D); each sample becomes
// itself plus `mix` times what the delay line held, and the line recirculates the dry sample
// plus `feedback` times what it held. An impulse therefore gives echoes mix, mix × feedback,
// mix × feedback², ... at D, 2D, 3D frames. Nothing changes when D is below 1 or not finite,
// when `channels` is below 1, or when the buffer holds D frames or fewer; a trailing partial
// frame is left unchanged.
void applyEcho(std::vector<float>& buffer, int channels, double sampleRate, double delaySeconds,
               double feedback, double mix);
} // namespace sarvel
