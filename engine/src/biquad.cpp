#include "sarvel/biquad.h"

#include <algorithm>
#include <cmath>

namespace sarvel
{
namespace
{
constexpr double kTwoPi = 6.283185307179586;

// Outside (0, Nyquist) the cookbook formulas give poles on or outside the unit circle, and
// a Q of 0 divides by zero; these limits keep every design stable.
constexpr double kMinCutoffHz = 1.0;
constexpr double kMaxCutoffPerSampleRate = 0.49;
constexpr double kMinQ = 0.01;
constexpr double kMaxQ = 1000.0;

// The terms both designs share, or false when the arguments admit no design.
struct Prewarp
{
    double c = 1.0;
    double alpha = 0.0;
    double a0 = 1.0;
};

bool prewarp(double cutoffHz, double q, double sampleRate, Prewarp& out)
{
    if (!std::isfinite(sampleRate) || sampleRate <= 0.0 || std::isnan(cutoffHz) || std::isnan(q))
        return false;
    // max before min: at absurdly low sample rates the upper limit wins.
    const double cutoff = std::min(std::max(cutoffHz, kMinCutoffHz), kMaxCutoffPerSampleRate * sampleRate);
    const double quality = std::min(std::max(q, kMinQ), kMaxQ);
    const double w0 = kTwoPi * cutoff / sampleRate;
    out.c = std::cos(w0);
    const double s = std::sin(w0);
    out.alpha = s / (2.0 * quality);
    out.a0 = 1.0 + out.alpha;
    return true;
}

void setFeedback(Biquad& section, const Prewarp& p)
{
    section.a1 = -2.0 * p.c / p.a0;
    section.a2 = (1.0 - p.alpha) / p.a0;
}
} // namespace

float Biquad::processSample(float xIn)
{
    const double x = xIn;
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return static_cast<float>(y);
}

void designLowPass(Biquad& section, double cutoffHz, double q, double sampleRate)
{
    Prewarp p;
    if (!prewarp(cutoffHz, q, sampleRate, p))
        return;
    section.b0 = (1.0 - p.c) / 2.0 / p.a0;
    section.b1 = (1.0 - p.c) / p.a0;
    section.b2 = (1.0 - p.c) / 2.0 / p.a0;
    setFeedback(section, p);
}

void designHighPass(Biquad& section, double cutoffHz, double q, double sampleRate)
{
    Prewarp p;
    if (!prewarp(cutoffHz, q, sampleRate, p))
        return;
    section.b0 = (1.0 + p.c) / 2.0 / p.a0;
    section.b1 = -(1.0 + p.c) / p.a0;
    section.b2 = (1.0 + p.c) / 2.0 / p.a0;
    setFeedback(section, p);
}

void designLowPassPair(StereoBiquad& filter, double cutoffHz, double q, double sampleRate)
{
    designLowPass(filter.left, cutoffHz, q, sampleRate);
    designLowPass(filter.right, cutoffHz, q, sampleRate);
}

void designHighPassPair(StereoBiquad& filter, double cutoffHz, double q, double sampleRate)
{
    designHighPass(filter.left, cutoffHz, q, sampleRate);
    designHighPass(filter.right, cutoffHz, q, sampleRate);
}

void filterStereoBlock(StereoBiquad& filter, float* frames, size_t frameCount)
{
    if (frames == nullptr || frameCount == 0)
        return;
    // Local copies let the compiler keep the state in registers across the loop.
    Biquad left = filter.left;
    Biquad right = filter.right;
    for (size_t i = 0; i < frameCount; ++i)
    {
        frames[2 * i] = left.processSample(frames[2 * i]);
        frames[2 * i + 1] = right.processSample(frames[2 * i + 1]);
    }
    filter.left = left;
    filter.right = right;
}
} // namespace sarvel
