#pragma once

#include <cstddef>

namespace sarvel
{
// One second-order filter section in direct form I. a0 is normalised to 1. A fresh section
// passes its input through unchanged.
struct Biquad
{
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
    double x1 = 0.0; // last input
    double x2 = 0.0; // input before that
    double y1 = 0.0; // last output
    double y2 = 0.0; // output before that

    // Filters one sample and advances the history. Not thread safe (changes the section).
    float processSample(float x);
};

// A section for the left and one for the right channel: equal coefficients, separate
// histories. Redesigning it keeps the histories, so a sweep runs on without a click.
struct StereoBiquad
{
    Biquad left;
    Biquad right;
};

// Second-order low-pass (RBJ cookbook) coefficients into `section`; its history is kept.
// Gain is 1 at 0 Hz and Q at the cutoff. Cutoffs are held inside [1 Hz, 0.49 × sample
// rate] and Q inside [0.01, 1000], where the section stays stable; a NaN cutoff or Q, or a
// sample rate that is not finite and positive, leaves the coefficients as they were.
void designLowPass(Biquad& section, double cutoffHz, double q, double sampleRate);

// Second-order high-pass (RBJ cookbook) coefficients into `section`; its history is kept.
// Gain is 0 at 0 Hz and 1 at half the sample rate. Same argument limits as designLowPass.
void designHighPass(Biquad& section, double cutoffHz, double q, double sampleRate);

// designLowPass into both sections of `filter`.
void designLowPassPair(StereoBiquad& filter, double cutoffHz, double q, double sampleRate);

// designHighPass into both sections of `filter`.
void designHighPassPair(StereoBiquad& filter, double cutoffHz, double q, double sampleRate);

// Filters `frameCount` interleaved stereo frames in place: left through `filter.left`,
// right through `filter.right`, in one pass. A null pointer or no frames does nothing.
void filterStereoBlock(StereoBiquad& filter, float* frames, size_t frameCount);
} // namespace sarvel
