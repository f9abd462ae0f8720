#pragma once

#include "sarvel/sample_buffer.h"

#include <cstddef>
#include <string>
#include <vector>

namespace sarvel
{
// One track as the engine holds it: the caller's samples (a copy through the C interface, or a
// buffer shared with the caller) and the effective beat grid the caller passed. Samples are
// interleaved stereo at 44,100 Hz and never change.
struct TrackAudio
{
    std::string name;     // what the status shows; the application passes the title
    SampleBuffer samples; // interleaved left, right; frames = size / 2
    double bpm = 0.0;
    double firstBeatSec = 0.0;
    double sampleRate = 44100.0;

    size_t frames() const { return samples.size() / 2; }
};
} // namespace sarvel
