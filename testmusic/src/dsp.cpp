/*
 * Implements the helpers shared by synthesis and measurement: a seeded splitmix64 generator,
 * cookbook biquad coefficients paired into fourth-order Butterworth low- and high-pass filters, a
 * per-channel filter runner and the kick click. terms computes the cosine, alpha and normaliser
 * that both section designs share, and lowPassSection and highPassSection differ only in their
 * numerators. filterFrames copies the filter for each channel, so every channel starts from the
 * filter's given state. clickShape builds its table once on first use, and addClick mixes that
 * table into a buffer.
 */
#include "dsp.h"

#include "testmusic/song.h"

#include <algorithm>
#include <cmath>

namespace testmusic::detail
{
// Each call advances the state by a fixed odd increment, then scrambles the result with two
// xor-shift-multiply rounds, so the seed alone fixes the whole stream.
uint64_t Random::next()
{
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double Random::bipolar()
{
    // 53 random bits give every double in [0, 1) on the 2^-53 grid.
    const double unit = static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0);
    // Maps u in [0, 1) to 2u - 1: u = 0 gives -1 and u just below 1 gives just below 1, so +1 is
    // never returned.
    return 2.0 * unit - 1.0;
}

namespace
{
constexpr double kPi = 3.141592653589793;

struct Terms
{
    double c, alpha, a0;
};

// Clamping the cutoff to 1 Hz .. 0.49 × 44,100 = 21,609 Hz keeps w0 inside (0, π), so sin(w0) and
// alpha stay positive.
Terms terms(double cutoffHz, double q)
{
    // Inside (0, Nyquist) the sections stay stable.
    const double cutoff = std::min(std::max(cutoffHz, 1.0), 0.49 * kSampleRate);
    const double w0 = 2.0 * kPi * cutoff / kSampleRate;
    const double alpha = std::sin(w0) / (2.0 * q);
    return {std::cos(w0), alpha, 1.0 + alpha};
}

// Pole pairs of the fourth-order Butterworth: Q = 1 / (2 cos(π/8)) and 1 / (2 cos(3π/8)).
constexpr double kQ1 = 0.5411961001461970;
constexpr double kQ2 = 1.3065629648763766;
} // namespace

Section lowPassSection(double cutoffHz, double q)
{
    const Terms t = terms(cutoffHz, q);
    Section s;
    // This numerator gives unit gain at DC and a zero at Nyquist, and dividing by a0 normalises
    // the leading denominator coefficient to 1.
    s.b0 = (1.0 - t.c) / 2.0 / t.a0;
    s.b1 = (1.0 - t.c) / t.a0;
    s.b2 = s.b0;
    s.a1 = -2.0 * t.c / t.a0;
    s.a2 = (1.0 - t.alpha) / t.a0;
    return s;
}

Section highPassSection(double cutoffHz, double q)
{
    const Terms t = terms(cutoffHz, q);
    Section s;
    // Mirror of the low-pass: b0 + b1 + b2 = 0 puts the zero at DC, and the gain at Nyquist is 1.
    s.b0 = (1.0 + t.c) / 2.0 / t.a0;
    s.b1 = -(1.0 + t.c) / t.a0;
    s.b2 = s.b0;
    s.a1 = -2.0 * t.c / t.a0;
    s.a2 = (1.0 - t.alpha) / t.a0;
    return s;
}

Butterworth4 butterworthLowPass(double cutoffHz)
{
    return {lowPassSection(cutoffHz, kQ1), lowPassSection(cutoffHz, kQ2)};
}

Butterworth4 butterworthHighPass(double cutoffHz)
{
    return {highPassSection(cutoffHz, kQ1), highPassSection(cutoffHz, kQ2)};
}

std::vector<double> filterFrames(const std::vector<float>& interleaved, int channels, int64_t fromFrame,
                                 int64_t toFrame, const Butterworth4& filter)
{
    const size_t width = static_cast<size_t>(channels);
    // An empty or reversed range gives an empty vector instead of a wrapped size.
    const size_t count = toFrame > fromFrame ? static_cast<size_t>(toFrame - fromFrame) : 0;
    std::vector<double> out(count * width);
    for (size_t c = 0; c < width; ++c)
    {
        // The copy keeps one channel's filter state from leaking into the next.
        Butterworth4 f = filter;
        // No bounds check: fromFrame .. toFrame must lie inside the signal.
        const float* in = interleaved.data() + static_cast<size_t>(fromFrame) * width + c;
        for (size_t i = 0; i < count; ++i)
            out[i * width + c] = f.run(in[i * width]);
    }
    return out;
}

const std::vector<float>& clickShape()
{
    // A damped 2.8 kHz cosine: it starts at its peak, so the onset is its first sample, and
    // nearly all its energy lies between the chords (below 1 kHz) and the hi-hats (above
    // 7 kHz), where onset detection looks.
    static const std::vector<float> shape = []
    {
        // At 44,100 Hz, 200 samples last about 4.5 ms, and the envelope falls by a factor of e
        // every 40 samples.
        constexpr int kLength = 200;
        constexpr double kTau = 40.0;
        constexpr double kStep = 2.0 * kPi * 2800.0 / kSampleRate;
        std::vector<float> s(kLength);
        for (int i = 0; i < kLength; ++i)
        {
            // The last 40 samples taper linearly, down to 1/40 at sample 199, so the click does
            // not end on a step.
            const double fadeOut = i < kLength - 40 ? 1.0 : (kLength - i) / 40.0;
            s[i] = static_cast<float>(std::cos(kStep * i) * std::exp(-i / kTau) * fadeOut);
        }
        return s;
    }();
    return shape;
}

void addClick(std::vector<float>& interleaved, int channels, int64_t at, float amplitude, const float* gains)
{
    const std::vector<float>& shape = clickShape();
    // Frames before 0 are skipped and the loop stops at the buffer's end, so clicks near either
    // edge come out partial; gains needs at least `channels` entries.
    const int64_t frames = static_cast<int64_t>(interleaved.size() / static_cast<size_t>(channels));
    for (size_t i = 0; i < shape.size(); ++i)
    {
        const int64_t f = at + static_cast<int64_t>(i);
        if (f < 0)
            continue;
        if (f >= frames)
            break;
        for (int c = 0; c < channels; ++c)
            interleaved[static_cast<size_t>(f) * channels + c] += shape[i] * amplitude * gains[c];
    }
}
} // namespace testmusic::detail
