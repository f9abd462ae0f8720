/*
 * Checks the effects and varispeed code against analytic results. Biquad low- and high-pass
 * sections are tested for DC and Nyquist gain, gain at the cutoff, stop-band slope, block-split
 * invariance, channel separation and stability under absurd arguments. The echo is checked against
 * a hand-run feedback comb, and varispeed and frame reversal against positions worked out by hand.
 * Helpers in the anonymous namespace build seeded random stereo noise, drive a filter with a
 * steady or sine input and measure its gain. A plain direct-form-I section serves as the reference
 * that both the block filter and the per-sample filter must match sample for sample.
 */
#include "sarvel/effects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace
{
// Every design here assumes 44.1 kHz unless a case passes its own rate.
constexpr double kRate = 44100.0;
// Close to 1/sqrt(2), the Q that gives a Butterworth response with no resonant peak.
constexpr double kButterworthQ = 0.707;

enum class Kind
{
    lowPass,
    highPass
};

// Routes to the pair designers, so each case can loop over both kinds with one call; q defaults to
// the Butterworth value.
void design(sarvel::StereoBiquad& f, Kind kind, double cutoff, double q = kButterworthQ)
{
    if (kind == Kind::lowPass)
        sarvel::designLowPassPair(f, cutoff, q, kRate);
    else
        sarvel::designHighPassPair(f, cutoff, q, kRate);
}

// Fixed seeds make every input repeatable; samples are uniform in [-1, 1) and interleaved
// left/right.
std::vector<float> randomStereo(size_t frames, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(frames * 2);
    for (float& s : v)
        s = dist(rng);
    return v;
}

// Steady-state gain for a constant (DC) or alternating-sign (Nyquist) input of two seconds:
// the largest |output| over the last 100 frames, per channel, with different input levels
// on the two channels.
struct EdgeGains
{
    double left = 0.0;
    double right = 0.0;
};

EdgeGains steadyGain(Kind kind, double cutoff, bool nyquist)
{
    // Two seconds lets even the 20 Hz section settle before the last 100 frames are measured.
    const size_t frames = 2 * 44100;
    // The two levels differ in size and sign, which shows the channels are scaled independently;
    // dividing by each level makes a straight pass read as gain 1.
    const float levelL = 0.8f, levelR = -0.3f;
    std::vector<float> v(frames * 2);
    for (size_t i = 0; i < frames; ++i)
    {
        // Odd frames flip sign, so the input alternates +level, -level: a tone at half the sample
        // rate.
        const float sign = (nyquist && (i % 2 == 1)) ? -1.0f : 1.0f;
        v[2 * i] = sign * levelL;
        v[2 * i + 1] = sign * levelR;
    }
    sarvel::StereoBiquad f;
    design(f, kind, cutoff);
    sarvel::filterStereoBlock(f, v.data(), frames);
    EdgeGains g;
    // Taking the maximum over 100 frames catches leftover ripple that a single sample could miss.
    for (size_t i = frames - 100; i < frames; ++i)
    {
        g.left = std::max(g.left, std::fabs(double(v[2 * i]) / levelL));
        g.right = std::max(g.right, std::fabs(double(v[2 * i + 1]) / levelR));
    }
    return g;
}

// RMS ratio of output to input for a sine at `freq`, measured after settling over at least
// 200 periods.
double sineGain(Kind kind, double cutoff, double freq)
{
    const size_t settle = 44100;
    // The measurement is at least one second, or 200 periods for low tones: at 20 Hz that is
    // 200·44100/20 = 441000 frames.
    const size_t measure = std::max<size_t>(44100, static_cast<size_t>(200.0 * kRate / freq));
    const size_t frames = settle + measure;
    std::vector<float> v(frames * 2);
    for (size_t i = 0; i < frames; ++i)
        v[2 * i] = v[2 * i + 1] =
            static_cast<float>(0.5 * std::sin(2.0 * 3.141592653589793 * freq * i / kRate));
    // Keeps the unfiltered signal for the energy ratio, because the filter works in place.
    const std::vector<float> in = v;
    sarvel::StereoBiquad f;
    design(f, kind, cutoff);
    sarvel::filterStereoBlock(f, v.data(), frames);
    // Only the left channel is measured; the right carries the same sine.
    double eIn = 0.0, eOut = 0.0;
    for (size_t i = settle; i < frames; ++i)
    {
        eIn += double(in[2 * i]) * in[2 * i];
        eOut += double(v[2 * i]) * v[2 * i];
    }
    // The square root of the energy ratio is the RMS gain, for example about 0.707 at the cutoff.
    return std::sqrt(eOut / eIn);
}

// A deliberately plain direct-form-I filter of one channel, for comparison.
struct ReferenceSection
{
    double b0, b1, b2, a1, a2;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    // Takes the coefficients but starts with zero history, like a freshly made section.
    explicit ReferenceSection(const sarvel::Biquad& c) : b0(c.b0), b1(c.b1), b2(c.b2), a1(c.a1), a2(c.a2) {}
    // Replaces only the coefficients and keeps x1, x2, y1, y2, so the reference carries its
    // history across a redesign.
    void take(const sarvel::Biquad& c)
    {
        b0 = c.b0;
        b1 = c.b1;
        b2 = c.b2;
        a1 = c.a1;
        a2 = c.a2;
    }
    float run(float in)
    {
        const double x = in;
        // The difference equation in double, with a0 normalised to 1: y = b0·x + b1·x[n-1] +
        // b2·x[n-2] - a1·y[n-1] - a2·y[n-2].
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        // Only the returned sample is rounded to float; y1 keeps the unrounded double.
        return float(y);
    }
};
} // namespace

// ---------------------------------------------------------------- filters

class FilterCutoff : public ::testing::TestWithParam<double>
{
};

TEST_P(FilterCutoff, LowPassPassesDcAndBlocksNyquist)
{
    const double cutoff = GetParam();
    const EdgeGains dc = steadyGain(Kind::lowPass, cutoff, false);
    EXPECT_NEAR(dc.left, 1.0, 1e-5);
    EXPECT_NEAR(dc.right, 1.0, 1e-5);
    // Even at 21 kHz, close to the 22.05 kHz Nyquist, the low-pass must null an alternating input
    // to within 1e-5.
    const EdgeGains ny = steadyGain(Kind::lowPass, cutoff, true);
    EXPECT_NEAR(ny.left, 0.0, 1e-5);
    EXPECT_NEAR(ny.right, 0.0, 1e-5);
}

TEST_P(FilterCutoff, HighPassBlocksDcAndPassesNyquist)
{
    const double cutoff = GetParam();
    const EdgeGains dc = steadyGain(Kind::highPass, cutoff, false);
    EXPECT_NEAR(dc.left, 0.0, 1e-5);
    EXPECT_NEAR(dc.right, 0.0, 1e-5);
    const EdgeGains ny = steadyGain(Kind::highPass, cutoff, true);
    EXPECT_NEAR(ny.left, 1.0, 1e-5);
    EXPECT_NEAR(ny.right, 1.0, 1e-5);
}

TEST_P(FilterCutoff, GainAtCutoffIsQ)
{
    // The cookbook sections have |H| = Q exactly at the cutoff: -3 dB for Q 0.707.
    const double cutoff = GetParam();
    // The sine sits exactly at the cutoff; the 0.005 tolerance covers the RMS estimate over a
    // finite window.
    EXPECT_NEAR(sineGain(Kind::lowPass, cutoff, cutoff), kButterworthQ, 0.005);
    EXPECT_NEAR(sineGain(Kind::highPass, cutoff, cutoff), kButterworthQ, 0.005);
}

// Cutoffs run from 20 Hz to 21 kHz; the name generator rounds each one to a label such as 1000Hz.
INSTANTIATE_TEST_SUITE_P(Cutoffs, FilterCutoff,
                         ::testing::Values(20.0, 120.0, 300.0, 1000.0, 4000.0, 12000.0, 18000.0, 21000.0),
                         [](const ::testing::TestParamInfo<double>& info)
                         { return std::to_string(std::lround(info.param)) + "Hz"; });

TEST(Filter, SlopesAwayFromTheCutoff)
{
    // Two octaves into the stop band a second-order section is down about 24 dB.
    EXPECT_LT(sineGain(Kind::lowPass, 1000.0, 4000.0), 0.08);
    // Two octaves below a low-pass cutoff, inside the pass band, the gain must be within 1% of
    // unity.
    EXPECT_GT(sineGain(Kind::lowPass, 1000.0, 250.0), 0.99);
    EXPECT_LT(sineGain(Kind::highPass, 1000.0, 250.0), 0.08);
    EXPECT_GT(sineGain(Kind::highPass, 1000.0, 4000.0), 0.99);
}

TEST(Filter, FreshSectionPassesThrough)
{
    sarvel::StereoBiquad f;
    // A default-constructed section must return its input unchanged. Exact equality demands an
    // identity response, not just a gain near unity.
    std::vector<float> v = randomStereo(300, 1);
    const std::vector<float> in = v;
    sarvel::filterStereoBlock(f, v.data(), 300);
    EXPECT_EQ(v, in);
    sarvel::Biquad b;
    EXPECT_EQ(b.processSample(0.25f), 0.25f);
}

TEST(Filter, PairFormEqualsSingleSectionDesign)
{
    for (Kind kind : {Kind::lowPass, Kind::highPass})
    {
        sarvel::StereoBiquad pair;
        sarvel::Biquad single;
        if (kind == Kind::lowPass)
        {
            // A non-default cutoff (850 Hz) and Q (0.9) make sure a pair designer that dropped an
            // argument would differ from the single design.
            sarvel::designLowPassPair(pair, 850.0, 0.9, kRate);
            sarvel::designLowPass(single, 850.0, 0.9, kRate);
        }
        else
        {
            sarvel::designHighPassPair(pair, 850.0, 0.9, kRate);
            sarvel::designHighPass(single, 850.0, 0.9, kRate);
        }
        for (const sarvel::Biquad* s : {&pair.left, &pair.right})
        {
            EXPECT_EQ(s->b0, single.b0);
            EXPECT_EQ(s->b1, single.b1);
            EXPECT_EQ(s->b2, single.b2);
            EXPECT_EQ(s->a1, single.a1);
            EXPECT_EQ(s->a2, single.a2);
        }
    }
}

TEST(Filter, OneBlockEqualsTwoBlocksAcrossARedesign)
{
    for (Kind kind : {Kind::lowPass, Kind::highPass})
    {
        std::vector<float> whole = randomStereo(512, 2);
        std::vector<float> split = whole;
        sarvel::StereoBiquad a, b;
        design(a, kind, 2500.0);
        design(b, kind, 2500.0);
        sarvel::filterStereoBlock(a, whole.data(), 512);
        // The first half is 256 stereo frames; the next call starts 512 floats in.
        sarvel::filterStereoBlock(b, split.data(), 256);
        design(b, kind, 2500.0); // same coefficients again: the history must survive
        sarvel::filterStereoBlock(b, split.data() + 512, 256);
        // Bitwise equality: splitting a block and repeating the same design between the halves
        // must not change a single sample.
        EXPECT_EQ(whole, split);
    }
}

TEST(Filter, SweepMatchesPlainReferenceInAnyBlockSplit)
{
    // A cutoff sweep as the low-end handover does it, but with random block sizes; the
    // plain reference changes coefficients at the same frames and never resets.
    const size_t frames = 20000;
    const std::vector<float> input = randomStereo(frames, 3);
    std::mt19937 rng(4);
    // Block sizes range from 1 to 700, so single-frame blocks occur too.
    std::uniform_int_distribution<size_t> blockSize(1, 700);
    for (Kind kind : {Kind::lowPass, Kind::highPass})
    {
        std::vector<float> block = input;
        std::vector<float> perSample = input;
        std::vector<float> reference = input;
        sarvel::StereoBiquad f, g;
        // The reference starts from the fresh section's coefficients and then takes each redesign.
        ReferenceSection refL(f.left), refR(f.right);
        size_t pos = 0;
        int step = 0;
        while (pos < frames)
        {
            // Clamped so the last block ends exactly at the end of the buffer.
            const size_t n = std::min(blockSize(rng), frames - pos);
            // An exponential sweep from 18 kHz that reaches 120 Hz after 60 redesigns; step 30
            // gives 18000·(120/18000)^0.5 ≈ 1470 Hz. Later steps keep falling below 120 Hz.
            const double cutoff = 18000.0 * std::pow(120.0 / 18000.0, double(step++) / 60.0);
            design(f, kind, cutoff);
            // g gets the same designs but runs through processSample one frame at a time. It is a
            // second path that must agree bit for bit.
            design(g, kind, cutoff);
            refL.take(f.left);
            refR.take(f.right);
            sarvel::filterStereoBlock(f, block.data() + 2 * pos, n);
            for (size_t i = pos; i < pos + n; ++i)
            {
                perSample[2 * i] = g.left.processSample(perSample[2 * i]);
                perSample[2 * i + 1] = g.right.processSample(perSample[2 * i + 1]);
                reference[2 * i] = refL.run(reference[2 * i]);
                reference[2 * i + 1] = refR.run(reference[2 * i + 1]);
            }
            pos += n;
        }
        EXPECT_EQ(block, reference);
        EXPECT_EQ(perSample, reference);
    }
}

TEST(Filter, ChannelsNeverMix)
{
    for (Kind kind : {Kind::lowPass, Kind::highPass})
    {
        const size_t frames = 4096;
        std::vector<float> v = randomStereo(frames, 5);
        std::vector<float> leftOnly = v;
        // With the right input zeroed, any leak from left into right would show as a nonzero right
        // output.
        for (size_t i = 0; i < frames; ++i)
            leftOnly[2 * i + 1] = 0.0f;
        sarvel::StereoBiquad a, b;
        design(a, kind, 700.0);
        design(b, kind, 700.0);
        sarvel::filterStereoBlock(a, leftOnly.data(), frames);
        sarvel::filterStereoBlock(b, v.data(), frames);
        for (size_t i = 0; i < frames; ++i)
        {
            ASSERT_EQ(leftOnly[2 * i + 1], 0.0f) << "frame " << i;
            // The left output must also not depend on what the right input held.
            ASSERT_EQ(leftOnly[2 * i], v[2 * i]) << "frame " << i;
        }
    }
}

TEST(Filter, DesignsOutsideTheAudioBandStayStable)
{
    // Cutoffs at or beyond Nyquist, at or below 0 Hz, and degenerate Q would put the poles
    // on or outside the unit circle; the design keeps them inside.
    struct Case
    {
        double cutoff;
        double q;
    };
    // Cutoffs at or below 0 Hz, at or above Nyquist and infinite, and Q values that are zero,
    // negative or huge.
    const Case cases[] = {{0.0, 0.707},      {-50.0, 0.707},    {22050.0, 0.707}, {30000.0, 0.707},
                          {1e12, 0.707},     {1000.0, 0.0},     {1000.0, -2.0},   {1000.0, 1e9},
                          {INFINITY, 0.707}, {-INFINITY, 0.707}};
    for (const Case& c : cases)
        for (Kind kind : {Kind::lowPass, Kind::highPass})
        {
            std::vector<float> v = randomStereo(44100, 6);
            sarvel::StereoBiquad f;
            design(f, kind, c.cutoff, c.q);
            sarvel::filterStereoBlock(f, v.data(), 44100);
            float peak = 0.0f;
            for (float s : v)
                peak = std::max(peak, std::fabs(s));
            EXPECT_TRUE(std::isfinite(peak)) << c.cutoff << " Hz, Q " << c.q;
            // A peak under 100 for unit-range input over one second rules out output that grows
            // from a pole outside the unit circle.
            EXPECT_LT(peak, 100.0f) << c.cutoff << " Hz, Q " << c.q;
        }
}

TEST(Filter, UnusableArgumentsKeepTheCoefficients)
{
    sarvel::Biquad s;
    sarvel::designLowPass(s, 500.0, 0.707, kRate);
    // A snapshot to compare against after the calls that must be refused.
    const sarvel::Biquad before = s;
    // A NaN cutoff or Q, and a zero, negative or infinite sample rate, must each leave the
    // low-pass coefficients in place.
    sarvel::designHighPass(s, NAN, 0.707, kRate);
    sarvel::designHighPass(s, 500.0, NAN, kRate);
    sarvel::designHighPass(s, 500.0, 0.707, 0.0);
    sarvel::designHighPass(s, 500.0, 0.707, -44100.0);
    sarvel::designHighPass(s, 500.0, 0.707, INFINITY);
    EXPECT_EQ(s.b0, before.b0);
    EXPECT_EQ(s.b1, before.b1);
    EXPECT_EQ(s.b2, before.b2);
    EXPECT_EQ(s.a1, before.a1);
    EXPECT_EQ(s.a2, before.a2);
}

TEST(Filter, RedesignKeepsHistory)
{
    sarvel::Biquad s;
    sarvel::designLowPass(s, 500.0, 0.707, kRate);
    // Two samples fill both the input and the output history with nonzero values.
    s.processSample(0.5f);
    s.processSample(-0.25f);
    const double x1 = s.x1, x2 = s.x2, y1 = s.y1, y2 = s.y2;
    // Changing both kind and cutoff must leave x1, x2, y1 and y2 untouched.
    sarvel::designHighPass(s, 3000.0, 0.707, kRate);
    EXPECT_EQ(s.x1, x1);
    EXPECT_EQ(s.x2, x2);
    EXPECT_EQ(s.y1, y1);
    EXPECT_EQ(s.y2, y2);
}

TEST(Filter, EmptyBlockDoesNothing)
{
    sarvel::StereoBiquad f;
    sarvel::designLowPassPair(f, 500.0, 0.707, kRate);
    // A null buffer with a nonzero count and a real buffer with zero frames must both be no-ops.
    sarvel::filterStereoBlock(f, nullptr, 10);
    std::vector<float> one{1.0f, 1.0f};
    sarvel::filterStereoBlock(f, one.data(), 0);
    EXPECT_EQ(one[0], 1.0f);
    // The history is still zero, which shows that no sample was processed.
    EXPECT_EQ(f.left.x1, 0.0);
    EXPECT_EQ(f.right.y1, 0.0);
}

// ---------------------------------------------------------------- echo

TEST(Echo, ImpulseGivesDecayingRepeats)
{
    const size_t frames = 400;
    std::vector<float> v(frames * 2, 0.0f);
    v[0] = 1.0f; // left only
    // A delay of 100 frames, feedback 0.4 and mix 0.5 put the repeats at frames 100, 200 and 300
    // with levels 0.5, 0.5·0.4 = 0.2 and 0.5·0.4² = 0.08.
    sarvel::applyEcho(v, 2, 44100.0, 100.0 / 44100.0, 0.4, 0.5);
    // The dry impulse itself passes through unchanged.
    EXPECT_FLOAT_EQ(v[0], 1.0f);
    EXPECT_FLOAT_EQ(v[2 * 100], 0.5f);
    EXPECT_FLOAT_EQ(v[2 * 200], 0.2f);
    EXPECT_FLOAT_EQ(v[2 * 300], 0.08f);
    for (size_t i = 0; i < frames; ++i)
    {
        EXPECT_EQ(v[2 * i + 1], 0.0f) << "right channel, frame " << i;
        if (i % 100 != 0)
        {
            EXPECT_EQ(v[2 * i], 0.0f) << "left channel, frame " << i;
        }
    }
}

TEST(Echo, MatchesFeedbackCombOnRandomInput)
{
    // y[n] = x[n] + mix · w[n - D], w[n] = x[n] + feedback · w[n - D], per channel.
    for (int channels : {1, 2, 3})
    {
        // D = 331 frames; running 1, 2 and 3 channels checks that the delay counts frames, not
        // samples.
        const size_t frames = 5000, d = 331;
        // Enough random floats for any of the three layouts, trimmed to frames·channels.
        std::vector<float> v = randomStereo(frames * channels / 2 + 1, 7);
        v.resize(frames * channels);
        const std::vector<float> in = v;
        sarvel::applyEcho(v, channels, 44100.0, double(d) / 44100.0, 0.6, 0.35);
        std::vector<float> w(in.size(), 0.0f);
        const float fb = 0.6f, mix = 0.35f;
        for (size_t n = 0; n < frames; ++n)
            for (int c = 0; c < channels; ++c)
            {
                const size_t i = n * channels + c;
                // The delayed comb state, which is zero during the first D frames.
                const float held = n >= d ? w[i - d * channels] : 0.0f;
                w[i] = held * fb + in[i];
                // Exact equality pins the float result of held·mix + in for every sample.
                ASSERT_EQ(v[i], held * mix + in[i]) << channels << " channels, frame " << n;
            }
    }
}

TEST(Echo, DelayRoundsToTheNearestFrame)
{
    // A sample rate of 64 keeps 99.5 frames exact in binary: the half rounds away from zero.
    for (double delayFrames : {99.5, 100.4})
    {
        std::vector<float> v(2 * 300, 0.0f);
        v[1] = 1.0f;
        // Feedback 0 and mix 1 give exactly one full-level echo of the right-channel impulse.
        sarvel::applyEcho(v, 2, 64.0, delayFrames / 64.0, 0.0, 1.0);
        EXPECT_EQ(v[2 * 100 + 1], 1.0f) << delayFrames;
        EXPECT_EQ(v[2 * 99 + 1], 0.0f) << delayFrames;
        EXPECT_EQ(v[2 * 101 + 1], 0.0f) << delayFrames;
    }
}

TEST(Echo, CasesThatChangeNothing)
{
    const std::vector<float> stereo = randomStereo(200, 8);
    struct Case
    {
        const char* what;
        std::vector<float> buffer;
        int channels;
        double delaySeconds;
    };
    // In each case no echo fits: the delay rounds to zero frames, or it is negative or non-finite,
    // or it is at least the buffer length, or there are no channels, or there is not even one
    // whole frame.
    const Case cases[] = {
        {"delay under half a frame", stereo, 2, 0.49 / 44100.0},
        {"zero delay", stereo, 2, 0.0},
        {"negative delay", stereo, 2, -0.01},
        {"NaN delay", stereo, 2, NAN},
        {"infinite delay", stereo, 2, INFINITY},
        {"buffer shorter than the delay", stereo, 2, 250.0 / 44100.0},
        {"buffer exactly the delay", stereo, 2, 200.0 / 44100.0},
        {"no channels", stereo, 0, 10.0 / 44100.0},
        {"empty buffer", {}, 2, 10.0 / 44100.0},
        {"less than one frame", {0.5f}, 2, 1.0 / 44100.0},
    };
    for (const Case& c : cases)
    {
        std::vector<float> v = c.buffer;
        sarvel::applyEcho(v, c.channels, 44100.0, c.delaySeconds, 0.4, 0.5);
        EXPECT_EQ(v, c.buffer) << c.what;
    }
}

TEST(Echo, TrailingPartialFrameIsUntouched)
{
    std::vector<float> v(2 * 10 + 1, 0.0f);
    v[0] = 1.0f;
    v[20] = 0.75f; // the partial frame
    // A 5-frame delay on 10 whole frames puts the echo of frame 0 at frame 5, float index 10, at
    // mix 0.5.
    sarvel::applyEcho(v, 2, 44100.0, 5.0 / 44100.0, 0.4, 0.5);
    EXPECT_FLOAT_EQ(v[10], 0.5f);
    // Index 20 is the odd float after the last whole frame and must keep its value.
    EXPECT_EQ(v[20], 0.75f);
}

// ---------------------------------------------------------------- varispeed

namespace
{
// Stereo source whose left sample is the frame index and whose right is its negative, so
// a linear interpolation reads back the position itself.
std::vector<float> rampSource(size_t frames)
{
    std::vector<float> v(frames * 2);
    for (size_t i = 0; i < frames; ++i)
    {
        v[2 * i] = float(i);
        v[2 * i + 1] = -float(i);
    }
    return v;
}
} // namespace

TEST(Varispeed, UnityReproducesTheSource)
{
    const std::vector<float> src = randomStereo(1000, 9);
    // An empty curve and an all-ones curve both read at integer positions, where interpolation
    // returns each source sample exactly.
    EXPECT_EQ(sarvel::varispeed(src.data(), 1000, 2, {}, 1000), src);
    EXPECT_EQ(sarvel::varispeed(src.data(), 1000, 2, std::vector<double>(1000, 1.0), 1000), src);
}

TEST(Varispeed, HalfSpeedInsertsMidpoints)
{
    const std::vector<float> src = randomStereo(50, 10);
    // 98 steps of 0.5 make frame 97 read at 48.5, the last position with two neighbours in a
    // 50-frame source.
    const std::vector<float> out = sarvel::varispeed(src.data(), 50, 2, std::vector<double>(98, 0.5), 98);
    ASSERT_EQ(out.size(), 98u * 2);
    for (size_t i = 0; i < 49; ++i)
        for (int c = 0; c < 2; ++c)
        {
            const float a = src[2 * i + c], b = src[2 * (i + 1) + c];
            // Even output frames land exactly on source frames; odd ones must equal the midpoint
            // computed in double, the way varispeed does it.
            EXPECT_EQ(out[2 * (2 * i) + c], a);
            EXPECT_FLOAT_EQ(out[2 * (2 * i + 1) + c], float(double(b - a) * 0.5 + a));
        }
}

TEST(Varispeed, ChangingRateReadsAtTheAccumulatedPosition)
{
    // A brake curve as the transitions use it; on a ramp source the output is the read
    // position itself, the running sum of the steps.
    const size_t frames = 3000, outFrames = 2000;
    const std::vector<float> src = rampSource(frames);
    std::vector<double> curve(outFrames);
    for (size_t i = 0; i < outFrames; ++i)
        curve[i] = 1.0 + (0.05 - 1.0) * double(i) / double(outFrames);
    const std::vector<float> out = sarvel::varispeed(src.data(), frames, 2, curve, outFrames);
    double p = 0.0;
    for (size_t i = 0; i < outFrames; ++i)
    {
        // The 1e-3 tolerance covers float rounding at positions of about a thousand frames.
        ASSERT_NEAR(out[2 * i], p, 1e-3) << "frame " << i;
        ASSERT_NEAR(out[2 * i + 1], -p, 1e-3) << "frame " << i;
        p += curve[i];
    }
}

TEST(Varispeed, ShortCurveContinuesAtUnitySpeed)
{
    const std::vector<float> src = rampSource(100);
    // Three steps of 2 carry the position to 6; every later frame advances by 1.
    const std::vector<float> out = sarvel::varispeed(src.data(), 100, 2, {2.0, 2.0, 2.0}, 10);
    const float expected[] = {0, 2, 4, 6, 7, 8, 9, 10, 11, 12};
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(out[2 * i], expected[i]) << "frame " << i;
}

TEST(Varispeed, PastTheSourceIsSilence)
{
    const std::vector<float> src = rampSource(10);
    // Steps of 0.5 read at 9.5 for frame 19 and at 10, the end of the 10-frame source, for frame
    // 20.
    const std::vector<float> out = sarvel::varispeed(src.data(), 10, 2, std::vector<double>(40, 0.5), 40);
    // Position 9.5 lies between the last frame and the silence after it.
    EXPECT_FLOAT_EQ(out[2 * 19], 4.5f);
    for (size_t i = 20; i < 40; ++i)
    {
        EXPECT_EQ(out[2 * i], 0.0f) << "frame " << i;
        EXPECT_EQ(out[2 * i + 1], 0.0f) << "frame " << i;
    }
}

TEST(Varispeed, DegenerateInputs)
{
    const std::vector<float> src = rampSource(10);
    // Zero output frames or no channels give an empty result; a null source or zero source frames
    // give silent output of the requested size.
    EXPECT_TRUE(sarvel::varispeed(src.data(), 10, 2, {}, 0).empty());
    EXPECT_TRUE(sarvel::varispeed(src.data(), 10, 0, {}, 5).empty());
    EXPECT_EQ(sarvel::varispeed(nullptr, 10, 2, {}, 5), std::vector<float>(10, 0.0f));
    EXPECT_EQ(sarvel::varispeed(src.data(), 0, 2, {}, 5), std::vector<float>(10, 0.0f));

    // Backwards and non-finite steps never read outside the source.
    std::vector<float> lifted = src;
    // Adding 1 makes every source sample nonzero, so a zero below can only be silence from outside
    // the source.
    for (float& s : lifted)
        s += 1.0f;
    const std::vector<float> back = sarvel::varispeed(lifted.data(), 10, 2, {-0.5, -0.5, -0.5}, 4);
    // Steps of -0.5 read at 0, -0.5, -1.0 and -1.5: frame 0 (1.0), half of frame 0 against the
    // silence before it (0.5), then nothing.
    const float expectedBack[] = {1.0f, 0.5f, 0.0f, 0.0f};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(back[2 * i], expectedBack[i]) << "frame " << i;
    // The NaN step makes every later position NaN, which fails the range test, so frames 2 onward
    // are silent.
    const std::vector<float> nan = sarvel::varispeed(src.data(), 10, 2, {1.0, NAN, 1.0}, 5);
    EXPECT_EQ(nan[2], 1.0f);
    for (size_t i = 2; i < 5; ++i)
        EXPECT_EQ(nan[2 * i], 0.0f) << "frame " << i;
    // Position 1e300 lies far past the end; the -1e300 step brings frame 2 back to position 0,
    // where the ramp is 0.
    const std::vector<float> huge = sarvel::varispeed(src.data(), 10, 2, {1e300, -1e300}, 3);
    EXPECT_EQ(huge[2], 0.0f);
}

TEST(Varispeed, MonoAndWideLayouts)
{
    for (int channels : {1, 3})
    {
        // Each sample holds its own flat index, so every channel of every frame is distinct.
        std::vector<float> src(6 * channels);
        for (size_t i = 0; i < src.size(); ++i)
            src[i] = float(i);
        const std::vector<float> out =
            sarvel::varispeed(src.data(), 6, channels, std::vector<double>(4, 0.5), 4);
        ASSERT_EQ(out.size(), 4u * channels);
        for (int c = 0; c < channels; ++c)
        {
            EXPECT_EQ(out[c], src[c]);
            // Output frame 1 reads at 0.5, the mean of frames 0 and 1 in each channel.
            EXPECT_FLOAT_EQ(out[channels + c], (src[c] + src[channels + c]) / 2);
        }
    }
}

// ---------------------------------------------------------------- reversal

TEST(Reverse, FramesInReverseOrderChannelsKept)
{
    const std::vector<float> src{1, 2, 3, 4, 5, 6};
    // Frames move as units: with two channels, {5,6} comes first, then {3,4}, then {1,2}.
    EXPECT_EQ(sarvel::reverseFrames(src.data(), 3, 2), (std::vector<float>{5, 6, 3, 4, 1, 2}));
    EXPECT_EQ(sarvel::reverseFrames(src.data(), 6, 1), (std::vector<float>{6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(sarvel::reverseFrames(src.data(), 2, 3), (std::vector<float>{4, 5, 6, 1, 2, 3}));
    // Zero frames, a null source or zero channels each give an empty result.
    EXPECT_TRUE(sarvel::reverseFrames(src.data(), 0, 2).empty());
    EXPECT_TRUE(sarvel::reverseFrames(nullptr, 3, 2).empty());
    EXPECT_TRUE(sarvel::reverseFrames(src.data(), 3, 0).empty());
}

TEST(Reverse, TwiceIsIdentity)
{
    // With an odd count of 777 frames, the middle frame maps to itself.
    const std::vector<float> src = randomStereo(777, 11);
    const std::vector<float> once = sarvel::reverseFrames(src.data(), 777, 2);
    EXPECT_EQ(sarvel::reverseFrames(once.data(), 777, 2), src);
}
