#pragma once

#include <cstdint>
#include <vector>

namespace testmusic
{
// Frames llround(firstFrame + k × periodFrames) for k = 0, 1, ... that lie in 0 .. frames - 1.
// An empty list for a period below one frame.
std::vector<int64_t> gridFrames(double firstFrame, double periodFrames, int64_t frames);

// `frames` frames of silence with a click at each of `clickFrames` (those outside are
// skipped): the same click as a kick's, a damped 2.8 kHz cosine 4.5 ms long whose first
// sample is its largest, equal to `amplitude`, on every channel.
std::vector<float> clickTrain(int64_t frames, const std::vector<int64_t>& clickFrames, float amplitude = 0.5f,
                              int channels = 2);

// A sine of `frequencyHz` and peak `amplitude` on every channel, starting at `phase` radians.
std::vector<float> sine(int64_t frames, double frequencyHz, float amplitude, int channels = 2,
                        double phase = 0.0);
} // namespace testmusic
