// Behaviour both stretchers share, run over each kind: time alignment, pitch, lengths, rate
// changes and jumps between blocks, and the starting-over rules of setSource.

#include "sarvel/time_stretcher.h"
#include "stretch_signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>

using namespace stretchtest;

namespace
{
// The kind passed for the vocoder in every instantiation. kindName names any kind other than the
// library's "PhaseVocoder".
constexpr int phaseVocoderKind = 0;

std::string kindName(int kind)
{
    return kind == sarvel::rubberBandStretcherKind ? "RubberBand" : "PhaseVocoder";
}

std::string percent(double rate)
{
    // Rates as whole percents: 0.95 gives "95" and 1.05 gives "105".
    return std::to_string(std::lround(rate * 100.0));
}

// Test names: the stretcher and the rate in percent ("RubberBand_Rate95").
std::string kindAndRate(const ::testing::TestParamInfo<std::tuple<int, double>>& info)
{
    return kindName(std::get<0>(info.param)) + "_Rate" + percent(std::get<1>(info.param));
}

// "RubberBand_Rate90_220Hz".
std::string kindRateAndPitch(const ::testing::TestParamInfo<std::tuple<int, double, double>>& info)
{
    // The frequency is rounded to whole hertz for the name.
    const auto [kind, rate, hz] = info.param;
    return kindName(kind) + "_Rate" + percent(rate) + "_" + std::to_string(std::lround(hz)) + "Hz";
}

// A jump by whole and tenths of frames: "RubberBand_Forward123_4", "PhaseVocoder_Back7000".
std::string kindAndJump(const ::testing::TestParamInfo<std::tuple<int, double>>& info)
{
    const auto [kind, frames] = info.param;
    // Rounded to whole tenths first, so 123.4 becomes 1234 and splits into 123 and 4. A zero tenth
    // adds no suffix.
    const long tenths = std::lround(std::fabs(frames) * 10.0);
    std::string by = std::to_string(tenths / 10);
    if (tenths % 10 != 0)
        by += "_" + std::to_string(tenths % 10);
    return kindName(kind) + (frames < 0 ? "_Back" : "_Forward") + by;
}

// Worst click misplacement each stretcher reaches here is well below these; the vocoder's
// 2048-frame analysis frames smear a click over about 100 frames at rates ±5 %.
double clickToleranceMs(int kind)
{
    // The library kind is held to 1 ms and the vocoder to 2 ms.
    return kind == sarvel::rubberBandStretcherKind ? 1.0 : 2.0;
}

// Run to the end of the source (output length 0), the library also hands out the tail of its
// last windows, up to about 110 ms of near silence past source length / rate; the vocoder
// stops within its last block.
size_t tailAllowance(int kind)
{
    // At 44100 frames per second, 110 ms is about 4851 frames, so 5000 covers the library's tail.
    return kind == sarvel::rubberBandStretcherKind ? 5000 : 512;
}

std::unique_ptr<sarvel::TimeStretcher> make(int kind)
{
    // Every stretcher here uses the channel count and sample rate of the shared test signals.
    return sarvel::makeTimeStretcher(kind, channels, sampleRate);
}

// Runs blocks until `blocks` have been produced (or the stretcher ends); answers how many.
int runBlocks(sarvel::TimeStretcher& stretcher, int blocks)
{
    // Stops early when processBlock returns false, so the result can be below blocks once the
    // stretcher has ended.
    int done = 0;
    while (done < blocks && stretcher.processBlock())
        ++done;
    return done;
}

// The largest |found − expected| in milliseconds; a click that was not found counts as huge.
double worstErrorMs(const std::vector<double>& found, const std::vector<double>& expected)
{
    // found is read at the indices of expected and must be at least as long. A negative entry
    // marks a missed click, and 1e9 ms then fails any tolerance.
    double worst = 0.0;
    for (size_t i = 0; i < expected.size(); ++i)
        worst = std::max(worst, found[i] < 0.0 ? 1e9 : std::fabs(framesToMs(found[i] - expected[i])));
    return worst;
}

// ---------------------------------------------------------------------------------------------
// Output frame k stands for source position k × rate from the first block on: no latency and
// no leading silence.

class TimeAlignment : public ::testing::TestWithParam<std::tuple<int, double>>
{
};

TEST_P(TimeAlignment, ClicksLandWhereRateTimesFramePutsThem)
{
    // Each test runs the alignment check for one stretcher kind at one rate.
    const auto [kind, rate] = GetParam();
    const size_t frames = 6 * 44100;
    const size_t firstClick = 441; // 10 ms in: a latency would push it later
    const size_t period = 11025;
    const std::vector<float> source = clickTrain(frames, firstClick, period);
    // The output stops 4096 source frames short of the end, so the run never reaches the source's
    // tail. At rate 1.05: (264600 − 4096)/1.05 ≈ 248099 frames.
    const size_t outputLength = static_cast<size_t>(std::llround((frames - 4096) / rate));

    auto stretcher = make(kind);
    const std::vector<float> output = stretch(*stretcher, source, rate, outputLength);
    ASSERT_EQ(output.size(), outputLength * channels);

    std::vector<double> expected;
    // Source click c must appear at output frame c/rate. Clicks within 1000 frames of the output's
    // end are left out so each peak search has room.
    for (double centre : clickCentres(frames, firstClick, period))
        if (centre / rate + 1000.0 < static_cast<double>(outputLength))
            expected.push_back(centre / rate);
    // At least 20 clicks, so the worst-case figure is meaningful.
    ASSERT_GE(expected.size(), 20u);

    // The peak search window is a third of the period, 3675 frames, so it never reaches a
    // neighbouring click.
    const std::vector<double> found = clickPeaks(output, expected, period / 3.0);
    const double worst = worstErrorMs(found, expected);
    // Written to the gtest XML report, so the margin can be followed across runs.
    RecordProperty("worst_click_error_ms", std::to_string(worst));
    EXPECT_LE(worst, clickToleranceMs(kind)) << kindName(kind) << " at rate " << rate;
    EXPECT_LE(std::fabs(framesToMs(found.front() - expected.front())), clickToleranceMs(kind))
        << "the first click, 10 ms in, is late: the stretcher has latency";
}

INSTANTIATE_TEST_SUITE_P(BothStretchers, TimeAlignment,
                         ::testing::Combine(::testing::Values(sarvel::rubberBandStretcherKind,
                                                              phaseVocoderKind),
                                            ::testing::Values(0.95, 1.0, 1.05)),
                         kindAndRate);

class LeadingAudio : public ::testing::TestWithParam<std::tuple<int, double>>
{
};

TEST_P(LeadingAudio, SineStartsAtOnceAtFullLevel)
{
    const auto [kind, rate] = GetParam();
    // Two seconds of 440 Hz, but only one second of output is asked for.
    const std::vector<float> source = sine(440.0, 2 * 44100);
    auto stretcher = make(kind);
    const std::vector<float> output = stretch(*stretcher, source, rate, 44100);

    size_t firstAudible = 0;
    // Counts left-channel frames below 0.05 from the start. 44 frames is just under 1 ms.
    while (firstAudible < output.size() / channels && std::fabs(output[firstAudible * channels]) < 0.05f)
        ++firstAudible;
    EXPECT_LE(firstAudible, 44u) << "more than 1 ms of leading silence";
    // The library shapes an abrupt start a little; the level is there within the first 2048.
    EXPECT_GE(rms(output, 0, 2048), 0.7 * rms(source, 0, 2048));
}

INSTANTIATE_TEST_SUITE_P(BothStretchers, LeadingAudio,
                         ::testing::Combine(::testing::Values(sarvel::rubberBandStretcherKind,
                                                              phaseVocoderKind),
                                            ::testing::Values(0.9, 1.0, 1.1)),
                         kindAndRate);

// ---------------------------------------------------------------------------------------------
// Pitch is kept.

class PitchKept : public ::testing::TestWithParam<std::tuple<int, double, double>>
{
};

TEST_P(PitchKept, SineKeepsItsFrequency)
{
    const auto [kind, rate, hz] = GetParam();
    const size_t frames = 3 * 44100;
    auto stretcher = make(kind);
    // An output length of 0 runs to the end of the source.
    const std::vector<float> output = stretch(*stretcher, sine(hz, frames), rate, 0);
    const size_t produced = output.size() / channels;
    // Measured over the middle half of the output, away from the start and the tail.
    const double measured = zeroCrossingHz(output, produced / 4, produced * 3 / 4);
    EXPECT_NEAR(measured, hz, hz * 0.001) << "pitch moved by " << 100.0 * (measured / hz - 1.0) << " %";
    // The same check on channel 1, the second channel. At 220 Hz the tolerance is 0.22 Hz.
    EXPECT_NEAR(zeroCrossingHz(output, produced / 4, produced * 3 / 4, 1), hz, hz * 0.001);
}

INSTANTIATE_TEST_SUITE_P(
    BothStretchers, PitchKept,
    ::testing::Combine(::testing::Values(sarvel::rubberBandStretcherKind, phaseVocoderKind),
                       ::testing::Values(0.9, 1.1), ::testing::Values(220.0, 1000.0, 3000.0)),
    kindRateAndPitch);

// ---------------------------------------------------------------------------------------------
// Lengths, empty sources and starting over.

class EachStretcher : public ::testing::TestWithParam<int>
{
};

TEST_P(EachStretcher, EmptySourceYieldsNoBlockAndNoOutput)
{
    // Both a run to the end and a fixed length must yield nothing from a zero-frame source.
    for (size_t length : {size_t{0}, size_t{1000}})
    {
        auto stretcher = make(GetParam());
        // A valid pointer with zero frames, so only the length makes the source empty.
        const float none[2] = {0.0f, 0.0f};
        stretcher->setSource(none, 0);
        stretcher->setRate(1.05);
        stretcher->setOutputLength(length);
        EXPECT_FALSE(stretcher->processBlock());
        EXPECT_FALSE(stretcher->processBlock());
        stretcher->finish();
        EXPECT_TRUE(stretcher->output().empty());
        EXPECT_EQ(stretcher->outputFrames(), 0u);
    }
}

TEST_P(EachStretcher, WithoutSourceNothingIsProduced)
{
    auto stretcher = make(GetParam());
    EXPECT_FALSE(stretcher->processBlock());
    // A jump without a source must not bring processing to life.
    stretcher->jump(1000.0);
    EXPECT_FALSE(stretcher->processBlock());
    stretcher->finish();
    EXPECT_TRUE(stretcher->output().empty());
}

TEST_P(EachStretcher, OutputLengthZeroRunsToTheEndAndKeepsEverything)
{
    const size_t frames = 2 * 44100;
    for (double rate : {0.9, 1.0, 1.2})
    {
        auto stretcher = make(GetParam());
        const std::vector<float> output = stretch(*stretcher, sine(330.0, frames), rate, 0);
        EXPECT_EQ(output.size(), stretcher->outputFrames() * channels);
        // A run to the end leaves the position at or past the last source frame.
        EXPECT_GE(stretcher->sourcePosition(), static_cast<double>(frames));
        const double nominal = frames / rate;
        // At least the nominal length, for example 88200/0.9 = 98000 frames.
        EXPECT_GE(static_cast<double>(stretcher->outputFrames()), nominal);
        EXPECT_LE(static_cast<double>(stretcher->outputFrames()), nominal + tailAllowance(GetParam()));
        // Once ended, a stretcher stays ended.
        EXPECT_FALSE(stretcher->processBlock()) << "blocks after the end";
    }
}

TEST_P(EachStretcher, OutputLengthCutsTheLastBlock)
{
    const size_t frames = 2 * 44100;
    const size_t length = 30001; // not a multiple of the block size
    auto stretcher = make(GetParam());
    const std::vector<float> output = stretch(*stretcher, sine(330.0, frames), 1.05, length);
    // The returned output is cut to exactly the requested frames.
    EXPECT_EQ(output.size(), length * channels);
    EXPECT_GE(stretcher->outputFrames(), length);
    // outputFrames counts what was produced, which may run past the length but by less than one
    // block.
    EXPECT_LT(stretcher->outputFrames(), length + 512) << "went a whole block past the length";
}

TEST_P(EachStretcher, LengthBeyondTheSourceGivesWhatWasProduced)
{
    const size_t frames = 20000;
    auto stretcher = make(GetParam());
    // At rate 1, ten times the source is asked for. The run ends with the source instead, well
    // under twice its length.
    const std::vector<float> output = stretch(*stretcher, sine(330.0, frames), 1.0, 10 * frames);
    EXPECT_EQ(output.size(), stretcher->outputFrames() * channels);
    EXPECT_LT(stretcher->outputFrames(), 2 * frames);
}

TEST_P(EachStretcher, SetSourceStartsOverButKeepsRateAndLength)
{
    const size_t frames = 3 * 44100;
    const std::vector<float> first = sine(500.0, frames);
    const std::vector<float> second = clickTrain(frames, 441, 7000);

    // The fresh one gets its rate before the source too: the library starts a little
    // differently when its instance is created at the rate than when the rate follows.
    auto fresh = make(GetParam());
    fresh->setRate(1.04);
    // The reference is a clean run of the second source with rate and length set on a fresh
    // stretcher.
    const std::vector<float> reference = stretch(*fresh, second, 1.04, 50000);

    auto reused = make(GetParam());
    reused->setSource(first.data(), frames);
    reused->setRate(1.04);
    reused->setOutputLength(50000);
    // 40 blocks, a jump and 10 more blocks fill the stretcher's internal state before the source
    // is swapped.
    runBlocks(*reused, 40);
    reused->jump(3000.0);
    runBlocks(*reused, 10);

    // setSource must clear the position, the output count and the collected output, but keep the
    // rate and output length.
    reused->setSource(second.data(), frames);
    EXPECT_EQ(reused->rate(), 1.04);
    EXPECT_EQ(reused->sourcePosition(), 0.0);
    EXPECT_EQ(reused->outputFrames(), 0u);
    while (reused->processBlock())
    {
    }
    reused->finish();
    // Bit-exact equality with the fresh run.
    EXPECT_EQ(reused->output(), reference) << "something of the first run survived setSource";
}

TEST_P(EachStretcher, TakenOutputIsTheFinishedOutputAndLeavesNoneBehind)
{
    const size_t frames = 30000;
    const std::vector<float> source = clickTrain(frames, 441, 5000);
    auto copied = make(GetParam());
    // The reference comes through stretch; the second stretcher repeats the same steps by hand.
    const std::vector<float> reference = stretch(*copied, source, 0.97, 20000);

    auto taken = make(GetParam());
    taken->setSource(source.data(), frames);
    taken->setRate(0.97);
    taken->setOutputLength(20000);
    while (taken->processBlock())
    {
    }
    taken->finish();
    // takeOutput hands over the finished buffer and leaves output() empty.
    EXPECT_EQ(taken->takeOutput(), reference);
    EXPECT_TRUE(taken->output().empty());
}

TEST_P(EachStretcher, RatesThatCouldNeverFinishAreIgnored)
{
    auto stretcher = make(GetParam());
    stretcher->setRate(1.2);
    // Zero, negative, infinite and NaN rates each leave the previous rate of 1.2 in place.
    for (double bad :
         {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
    {
        stretcher->setRate(bad);
        EXPECT_EQ(stretcher->rate(), 1.2);
    }
    const std::vector<float> output = stretch(*stretcher, sine(440.0, 44100), 1.2, 0);
    // 44100/1.2 = 36750 frames is the least a run to the end at rate 1.2 must produce.
    EXPECT_GE(static_cast<double>(output.size() / channels), 44100 / 1.2);
    EXPECT_LE(static_cast<double>(output.size() / channels), 44100 / 1.2 + tailAllowance(GetParam()));
}

TEST_P(EachStretcher, JumpsThatAreNotFiniteAreIgnored)
{
    const std::vector<float> source = sine(440.0, 44100);
    auto stretcher = make(GetParam());
    stretcher->setSource(source.data(), 44100);
    runBlocks(*stretcher, 5);
    const double before = stretcher->sourcePosition();
    // NaN and infinity must each leave the source position exactly as before.
    stretcher->jump(std::numeric_limits<double>::quiet_NaN());
    stretcher->jump(std::numeric_limits<double>::infinity());
    EXPECT_EQ(stretcher->sourcePosition(), before);
}

TEST_P(EachStretcher, FactoryGivesAWorkingStretcherForAnyChannelCount)
{
    // One channel (0 is taken as 1): the same sine still comes out at its own pitch.
    for (int count : {0, 1})
    {
        auto stretcher = sarvel::makeTimeStretcher(GetParam(), count, sampleRate);
        std::vector<float> mono(44100);
        for (size_t i = 0; i < mono.size(); ++i)
            mono[i] = static_cast<float>(0.5 * std::sin(twoPi * 440.0 * static_cast<double>(i) / sampleRate));
        stretcher->setSource(mono.data(), mono.size());
        stretcher->setRate(0.9);
        while (stretcher->processBlock())
        {
        }
        stretcher->finish();
        const std::vector<float>& out = stretcher->output();
        // At rate 0.9, nominally 44100/0.9 = 49000 frames come out, so above 40000 shows the run
        // got going.
        ASSERT_GT(out.size(), 40000u);
        // Read it as a stereo-shaped buffer's left channel by duplicating.
        std::vector<float> asStereo(out.size() * 2);
        for (size_t i = 0; i < out.size(); ++i)
            asStereo[2 * i] = asStereo[2 * i + 1] = out[i];
        // The tolerance is 0.5 Hz around 440.
        EXPECT_NEAR(zeroCrossingHz(asStereo, out.size() / 4, out.size() * 3 / 4), 440.0, 0.5);
    }
}

TEST_P(EachStretcher, JumpPastTheEndEndsTheOutput)
{
    const std::vector<float> source = sine(440.0, 44100);
    auto stretcher = make(GetParam());
    stretcher->setSource(source.data(), 44100);
    // Ten blocks must run before the jump, so there is output to keep.
    ASSERT_EQ(runBlocks(*stretcher, 10), 10);
    const size_t produced = stretcher->outputFrames();
    // A jump far past the end puts the position beyond the source.
    stretcher->jump(1e9);
    EXPECT_GE(stretcher->sourcePosition(), 44100.0);
    EXPECT_FALSE(stretcher->processBlock());
    stretcher->finish();
    // No further audio is added after the jump, not even by finish.
    EXPECT_EQ(stretcher->output().size(), produced * channels);
}
// One instance per kind, named "RubberBand" or "PhaseVocoder".
INSTANTIATE_TEST_SUITE_P(BothStretchers, EachStretcher,
                         ::testing::Values(sarvel::rubberBandStretcherKind, phaseVocoderKind),
                         [](const auto& info) { return kindName(info.param); });

// ---------------------------------------------------------------------------------------------
// Rate changes and jumps between blocks.

class RateChange : public ::testing::TestWithParam<std::tuple<int, double>>
{
};

TEST_P(RateChange, PositionAdvancesByTheNewRate)
{
    const auto [kind, newRate] = GetParam();
    const size_t frames = 8 * 44100;
    const size_t period = 5000;
    const std::vector<float> source = clickTrain(frames, 441, period);
    auto stretcher = make(kind);
    stretcher->setSource(source.data(), frames);
    stretcher->setRate(1.0);
    stretcher->setOutputLength(6 * 44100);
    // 200 blocks at rate 1 before the change, so source and output frames still match at the
    // switch.
    ASSERT_EQ(runBlocks(*stretcher, 200), 200);

    const double switchPosition = stretcher->sourcePosition();
    const size_t switchFrame = stretcher->outputFrames();
    stretcher->setRate(newRate);
    EXPECT_EQ(stretcher->rate(), newRate);
    while (stretcher->processBlock())
    {
        // After the switch, source frames advance by newRate per output frame. For example, 1000
        // output frames later at 1.05 the block must start 1050 source frames on.
        const double expected =
            switchPosition + static_cast<double>(stretcher->blockOutputFrame() - switchFrame) * newRate;
        ASSERT_NEAR(stretcher->blockSourceFrame(), expected, 1.0);
        // blockRatio is output per source frame, the inverse of the rate.
        ASSERT_DOUBLE_EQ(stretcher->blockRatio(), 1.0 / newRate);
    }
    // The final position follows the same mapping to within 1e-6 frames, so no drift builds up
    // over the blocks.
    EXPECT_NEAR(stretcher->sourcePosition(),
                switchPosition + static_cast<double>(stretcher->outputFrames() - switchFrame) * newRate,
                1e-6);

    // The audio follows the same piecewise mapping. The library has already analysed about
    // 2048 frames at the old rate when the change comes, which moves it by up to 3 ms.
    stretcher->finish();
    const std::vector<float>& output = stretcher->output();
    std::vector<double> expected;
    for (double centre : clickCentres(frames, 441, period))
    {
        // Before the switch the rate was 1, so a click keeps its frame. After it, the distance
        // past the switch is divided by the new rate.
        const double at =
            centre < switchPosition ? centre : switchFrame + (centre - switchPosition) / newRate;
        if (at + 1000.0 < static_cast<double>(output.size() / channels))
            expected.push_back(at);
    }
    const std::vector<double> found = clickPeaks(output, expected, period / 3.0);
    // A 4 ms tolerance, shared by both kinds.
    EXPECT_LE(worstErrorMs(found, expected), 4.0) << kindName(kind);
}

INSTANTIATE_TEST_SUITE_P(BothStretchers, RateChange,
                         ::testing::Combine(::testing::Values(sarvel::rubberBandStretcherKind,
                                                              phaseVocoderKind),
                                            ::testing::Values(0.95, 1.05)),
                         kindAndRate);

class Jump : public ::testing::TestWithParam<std::tuple<int, double>>
{
};

TEST_P(Jump, MovesTheSourceAndContinuesAtTheSameOutputFrame)
{
    const auto [kind, jumpFrames] = GetParam();
    const double rate = 1.05;
    const size_t frames = 8 * 44100;
    const size_t period = 5000;
    const std::vector<float> source = clickTrain(frames, 441, period);
    auto stretcher = make(kind);
    stretcher->setSource(source.data(), frames);
    stretcher->setRate(rate);
    stretcher->setOutputLength(6 * 44100);
    // 200 blocks at rate 1.05 before the jump, so clicks already lie on both sides of it.
    ASSERT_EQ(runBlocks(*stretcher, 200), 200);

    const double from = stretcher->sourcePosition();
    const size_t at = stretcher->outputFrames();
    stretcher->jump(jumpFrames);
    // The jump is relative to the current position and may be fractional or backwards.
    const double to = from + jumpFrames;
    EXPECT_DOUBLE_EQ(stretcher->sourcePosition(), to);
    // A jump changes only the source position, not the output frame count.
    EXPECT_EQ(stretcher->outputFrames(), at);

    ASSERT_TRUE(stretcher->processBlock());
    // The first block after the jump starts at the source frame nearest the fractional position.
    EXPECT_EQ(stretcher->blockSourceFrame(), sarvel::nearestSourceFrame(to));
    EXPECT_EQ(stretcher->blockOutputFrame(), at);
    while (stretcher->processBlock())
    {
    }
    stretcher->finish();
    const std::vector<float>& output = stretcher->output();

    // Clicks before the jump point stay where they were; clicks after the new position follow
    // from the jump's output frame on.
    std::vector<double> expected;
    for (double centre : clickCentres(frames, 441, period))
    {
        double place = -1.0;
        // Clicks whose output falls 2048 frames before the jump, or whose source lies 2048 frames
        // past the new position, are checked. Clicks in between may be blended by windows spanning
        // the jump. A backward jump of 7000 repeats source clicks, which are then expected a
        // second time.
        if (centre / rate + 2048.0 < static_cast<double>(at))
            place = centre / rate;
        else if (centre >= to + 2048.0)
            place = static_cast<double>(at) + (centre - to) / rate;
        if (place >= 0.0 && place + 1000.0 < static_cast<double>(output.size() / channels))
            expected.push_back(place);
    }
    // At least 40 checked clicks across both sides of the jump.
    ASSERT_GE(expected.size(), 40u);
    const std::vector<double> found = clickPeaks(output, expected, period / 3.0);
    EXPECT_LE(worstErrorMs(found, expected), clickToleranceMs(kind)) << kindName(kind);
}

// Forward and backward jumps of 7000 frames, and a fractional 123.4 that tests sub-frame
// positioning.
INSTANTIATE_TEST_SUITE_P(BothStretchers, Jump,
                         ::testing::Combine(::testing::Values(sarvel::rubberBandStretcherKind,
                                                              phaseVocoderKind),
                                            ::testing::Values(7000.0, -7000.0, 123.4)),
                         kindAndJump);

} // namespace
