// What only the phase vocoder does: its window, its transform, princarg, peak picking and
// phase locking, exact reproduction at rate 1, and jumps without clamping.

#include "sarvel/phase_vocoder.h"

#include "stretch_signals.h"

#include <gtest/gtest.h>

#include <complex>
#include <random>

using namespace stretchtest;

namespace
{
constexpr double pi = 3.141592653589793;

using Complex = std::complex<double>;

// The seed makes each input reproducible, so a failing size or bin can be rerun with the same
// values.
std::vector<Complex> randomValues(size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<Complex> values(n);
    for (auto& v : values)
        v = {value(random), value(random)};
    return values;
}

// The discrete Fourier transform by its definition, as the reference.
std::vector<Complex> slowDft(const std::vector<Complex>& in, bool inverse)
{
    const size_t n = in.size();
    std::vector<Complex> out(n);
    for (size_t k = 0; k < n; ++k)
    {
        Complex sum = 0.0;
        for (size_t j = 0; j < n; ++j)
        {
            // The product j·k is reduced mod n first, so the angle stays within one turn. For n =
            // 2048 and j = k = 2047, 4190209 % 2048 is 1, giving -2π/2048 instead of a large angle
            // whose cosine and sine would lose precision.
            const double angle = (inverse ? 2.0 : -2.0) * pi * static_cast<double>((j * k) % n) / n;
            sum += in[j] * Complex(std::cos(angle), std::sin(angle));
        }
        // Only the inverse divides by n, so forward then inverse gives the input back; fftInPlace
        // is held to the same convention.
        out[k] = inverse ? sum / static_cast<double>(n) : sum;
    }
    return out;
}

TEST(PhaseVocoder, WindowIsHannOver2047)
{
    const sarvel::PhaseVocoder vocoder(2, 44100.0);
    const auto& w = vocoder.window();
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_EQ(w[2047], 0.0f);
    for (size_t i = 0; i < 2048; ++i)
        ASSERT_EQ(w[i], w[2047 - i]) << i;
    EXPECT_LT(w[1023], 1.0f);
    // With an even length and the 2047 denominator, the centre 1023.5 falls between two samples,
    // so the two middle samples tie as the maximum and neither reaches 1.
    EXPECT_EQ(w[1023], w[1024]);
    for (size_t i = 0; i < 2048; ++i)
    {
        if (i != 1023 && i != 1024)
        {
            ASSERT_LT(w[i], w[1023]) << i;
        }
    }
    // One interior point pins the formula itself: 0.5 - 0.5 cos(2π i / 2047), a symmetric Hann of
    // 2048 samples.
    EXPECT_FLOAT_EQ(w[512], static_cast<float>(0.5 - 0.5 * std::cos(2.0 * pi * 512.0 / 2047.0)));
}

TEST(PhaseVocoder, FftMatchesTheDefinitionForEverySize)
{
    // Covers the 11 sizes from 2 to 2048, both directions, with the size as seed; the tolerance
    // grows with √n, to about 4.5e-8 at 2048.
    for (size_t n = 2; n <= 2048; n *= 2)
        for (bool inverse : {false, true})
        {
            const std::vector<Complex> input = randomValues(n, static_cast<unsigned>(n));
            const std::vector<Complex> expected = slowDft(input, inverse);
            std::vector<Complex> values = input;
            sarvel::fftInPlace(values, inverse);
            for (size_t k = 0; k < n; ++k)
                ASSERT_LT(std::abs(values[k] - expected[k]), 1e-9 * std::max<double>(1.0, std::sqrt(n)))
                    << "n " << n << " bin " << k << (inverse ? " inverse" : " forward");
        }
}

TEST(PhaseVocoder, FftForwardThenInverseGivesTheInputBack)
{
    // The round trip is held to 1e-12, tighter than the comparison against the slow reference.
    const std::vector<Complex> input = randomValues(2048, 11);
    std::vector<Complex> values = input;
    sarvel::fftInPlace(values, false);
    sarvel::fftInPlace(values, true);
    for (size_t i = 0; i < input.size(); ++i)
        ASSERT_LT(std::abs(values[i] - input[i]), 1e-12) << i;
}

TEST(PhaseVocoder, FftOfAnImpulseIsAllOnes)
{
    std::vector<Complex> values(2048, 0.0);
    values[0] = 1.0;
    // With a lone 1 at index 0, every bin is that single term times a twiddle factor of 1, so
    // exact equality is required.
    sarvel::fftInPlace(values, false);
    for (const Complex& v : values)
        ASSERT_EQ(v, Complex(1.0, 0.0));
}

TEST(PhaseVocoder, FftLeavesSizesItCannotTransformAlone)
{
    // Empty, length 1 and lengths that are not powers of two must come back untouched.
    for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{6}, size_t{1000}})
    {
        const std::vector<Complex> input = randomValues(n, 5);
        std::vector<Complex> values = input;
        sarvel::fftInPlace(values, false);
        EXPECT_EQ(values, input) << n;
    }
}

// The cases pin the boundary: -π and 3π both map to π, so the range is (-π, π]; 100 maps to 100 -
// 32π, about -0.53.
TEST(PhaseVocoder, PrincargWrapsIntoMinusPiExclusiveToPiInclusive)
{
    const struct
    {
        double in;
        double out;
    } cases[] = {
        {0.0, 0.0},
        {1.0, 1.0},
        {-1.0, -1.0},
        {pi, pi},
        {-pi, pi},
        {3.0 * pi, pi},
        {2.0 * pi, 0.0},
        {-2.0 * pi, 0.0},
        {7.0, 7.0 - 2.0 * pi},
        {-7.0, -7.0 + 2.0 * pi},
        {100.0, 100.0 - 32.0 * pi},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(sarvel::princarg(c.in), c.out, 1e-12) << c.in;
    // About 270 points from -50 to 50 check the range, and via std::remainder that the result
    // differs from the input by a whole number of turns.
    for (double x = -50.0; x <= 50.0; x += 0.37)
    {
        const double v = sarvel::princarg(x);
        ASSERT_GT(v, -pi) << x;
        ASSERT_LE(v, pi) << x;
        ASSERT_NEAR(std::remainder(v - x, 2.0 * pi), 0.0, 1e-9) << x;
    }
}

TEST(PhaseVocoder, PeaksNeedARiseAndMoreThanOnePercentOfTheLargest)
{
    // Silence has nothing above 1 % of a largest value of zero, and a flat spectrum has no bin
    // that rises.
    EXPECT_TRUE(sarvel::spectralPeaks(std::vector<double>(1025, 0.0)).empty()) << "silence";
    EXPECT_TRUE(sarvel::spectralPeaks(std::vector<double>(1025, 3.0)).empty()) << "flat";

    // 1025 bins, the non-negative frequencies of a 2048-point transform. The largest is 200 at bin
    // 0, so the threshold is 2.0, and only a value strictly above it counts.
    std::vector<double> m(1025, 0.0);
    m[0] = 200.0; // the end bins are never peaks, but they count for the largest
    m[10] = 100.0;
    m[200] = 2.0;  // exactly 1 % of the largest: no peak
    m[300] = 2.01; // just above
    m[400] = 5.0;  // a plateau: its first bin is a peak, the second does not rise
    m[401] = 5.0;
    m[1023] = 100.0; // below its right neighbour
    m[1024] = 150.0;
    // Peaks come back in ascending bin order.
    EXPECT_EQ(sarvel::spectralPeaks(m), (std::vector<size_t>{10, 300, 400}));
}

TEST(PhaseVocoder, LockingTakesThePeaksPhaseAndKeepsTheOffset)
{
    const size_t n = 12;
    std::vector<double> propagated(n), analysed(n);
    // Linear phases make every expected locked value easy to compute, and with no peaks the
    // propagated phases come back unchanged.
    for (size_t k = 0; k < n; ++k)
    {
        propagated[k] = 0.1 * static_cast<double>(k) + 1.0;
        analysed[k] = -0.3 * static_cast<double>(k);
    }
    EXPECT_EQ(sarvel::lockPhasesToPeaks(propagated, analysed, {}), propagated)
        << "no peaks: propagated phases";

    // Peaks 3 and 7: bin 5 lies halfway and takes the lower one.
    const std::vector<double> locked = sarvel::lockPhasesToPeaks(propagated, analysed, {3, 7});
    // Bins 0 to 5 go to peak 3 and bins 6 to 11 go to peak 7; bin 5 is 2 from each peak and the
    // tie goes to the lower one.
    const size_t nearest[n] = {3, 3, 3, 3, 3, 3, 7, 7, 7, 7, 7, 7};
    for (size_t k = 0; k < n; ++k)
    {
        const size_t p = nearest[k];
        // Bin 9, for example, gets propagated[7] = 1.7 plus princarg(-2.7 - (-2.1)) = -0.6, which
        // is 1.1.
        EXPECT_DOUBLE_EQ(locked[k], propagated[p] + sarvel::princarg(analysed[k] - analysed[p])) << k;
    }
    // At a peak the offset is zero, so the peak keeps its own propagated phase exactly.
    EXPECT_EQ(locked[3], propagated[3]);
    EXPECT_EQ(locked[7], propagated[7]);
}

TEST(PhaseVocoder, RateOneReproducesTheSourceExceptFrameZero)
{
    const size_t frames = 44100;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-0.8f, 0.8f);
    std::vector<float> source(frames * channels);
    for (float& s : source)
        s = value(random);
    // Some music on top of the noise, different per channel.
    const std::vector<float> clicks = clickTrain(frames, 1000, 4000);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = 0.3f * source[i] + clicks[i];

    sarvel::PhaseVocoder vocoder(channels, sampleRate);
    // At rate 1 the output must match the source to within 2e-5 after frame zero, which must be
    // silent, and must stay near silence past the source's end.
    const std::vector<float> output = stretch(vocoder, source, 1.0, 0);
    ASSERT_GE(output.size(), source.size());
    EXPECT_EQ(output[0], 0.0f);
    EXPECT_EQ(output[1], 0.0f);
    for (size_t i = channels; i < source.size(); ++i)
        ASSERT_NEAR(output[i], source[i], 2e-5) << "frame " << i / channels;
    for (size_t i = source.size(); i < output.size(); ++i)
        ASSERT_NEAR(output[i], 0.0f, 2e-5) << "past the end";
}

TEST(PhaseVocoder, RunsUntilThePositionReachesTheEnd)
{
    const size_t frames = 10000;
    const double rate = 1.3;
    sarvel::PhaseVocoder vocoder(channels, sampleRate);
    const std::vector<float> source = sine(440.0, frames);
    vocoder.setSource(source.data(), frames);
    vocoder.setRate(rate);
    int blocks = 0;
    // Each call adds 512 output frames and advances the position by rate × 512, then stops once
    // the position reaches the end. Here 10000 / 665.6 is about 15.02, so the loop runs 16 blocks:
    // 8192 output frames and a position of 10649.6.
    while (vocoder.processBlock())
        ++blocks;
    const int expectedBlocks = static_cast<int>(std::ceil(frames / (rate * 512.0)));
    EXPECT_EQ(blocks, expectedBlocks);
    EXPECT_EQ(vocoder.outputFrames(), static_cast<size_t>(blocks) * 512);
    EXPECT_NEAR(vocoder.sourcePosition(), blocks * rate * 512.0, 1e-9);
}

TEST(PhaseVocoder, JumpIsNotClampedAndOutsideTheSourceIsSilence)
{
    const size_t frames = 3 * 44100;
    const std::vector<float> source = sine(440.0, frames);
    sarvel::PhaseVocoder vocoder(channels, sampleRate);
    vocoder.setSource(source.data(), frames);
    vocoder.setRate(1.0);
    vocoder.setOutputLength(40000);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(vocoder.processBlock());
    const size_t at = vocoder.outputFrames();
    const double from = vocoder.sourcePosition();

    // jump is relative: subtracting the current position plus 20000 lands at -20000, and the test
    // requires that this is not clamped to zero.
    vocoder.jump(-(from + 20000.0)); // 20000 frames before the start
    EXPECT_DOUBLE_EQ(vocoder.sourcePosition(), -20000.0);
    ASSERT_TRUE(vocoder.processBlock());
    // The next block reads from the new source frame but writes where the previous block stopped,
    // so a jump moves only the source.
    EXPECT_EQ(vocoder.blockSourceFrame(), -20000);
    EXPECT_EQ(vocoder.blockOutputFrame(), at);
    while (vocoder.processBlock())
    {
    }
    vocoder.finish();
    const std::vector<float>& output = vocoder.output();

    // The earlier blocks' tails fade out over 1536 frames; after that, silence until the
    // position reaches the source again 20000 frames later, then the sine.
    EXPECT_LT(rms(output, at + 1536, at + 20000 - 2048), 1e-6);
    EXPECT_NEAR(rms(output, at + 20000 + 512, at + 20000 + 8192), rms(source, 0, 8192), 0.01);
}

TEST(PhaseVocoder, FactoryKindsOtherThanOneAreThePhaseVocoder)
{
    // Kinds on both sides of 1, and a negative one, must all give a PhaseVocoder.
    for (int kind : {0, 2, -1})
    {
        auto stretcher = sarvel::makeTimeStretcher(kind, 2, 44100.0);
        EXPECT_NE(dynamic_cast<sarvel::PhaseVocoder*>(stretcher.get()), nullptr) << kind;
    }
}
} // namespace
