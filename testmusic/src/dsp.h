#pragma once

// Small building blocks shared by the synthesiser and the measurements. Not public.
#include <cstdint>
#include <vector>

namespace testmusic::detail
{
// splitmix64: the same numbers on every platform and standard library.
class Random
{
  public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next();
    // Uniform in [-1, 1).
    double bipolar();

  private:
    uint64_t state_;
};

// One second-order section (cookbook design at kSampleRate), direct form I in double.
struct Section
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;

    double run(double x)
    {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

Section lowPassSection(double cutoffHz, double q);
Section highPassSection(double cutoffHz, double q);

// Fourth-order Butterworth as two sections.
struct Butterworth4
{
    Section first;
    Section second;

    double run(double x) { return second.run(first.run(x)); }
};

Butterworth4 butterworthLowPass(double cutoffHz);
Butterworth4 butterworthHighPass(double cutoffHz);

// Frames fromFrame .. toFrame - 1 of every channel through a fresh copy of `filter`,
// interleaved like the input. The caller keeps the range inside the signal.
std::vector<double> filterFrames(const std::vector<float>& interleaved, int channels, int64_t fromFrame,
                                 int64_t toFrame, const Butterworth4& filter);

// The click every kick and click train uses; its first sample is 1 and the largest.
const std::vector<float>& clickShape();

// Adds clickShape() × amplitude × gains[c] at frame `at` into each channel c.
void addClick(std::vector<float>& interleaved, int channels, int64_t at, float amplitude, const float* gains);
} // namespace testmusic::detail
