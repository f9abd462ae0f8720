// What only the Rubber Band stretcher does: the engine-version probe, clamped jumps that drop
// whatever the library still held, and no allocation per block once it runs.

#include "sarvel/rubberband_stretcher.h"

#include "RealTimeCounters.h"
#include "stretch_signals.h"

#include <gtest/gtest.h>

using namespace stretchtest;

namespace
{
// The probe must report engine 3 on the first call and the same value on three later calls, so a
// result cached or recomputed between calls cannot drift.
TEST(RubberBandStretcher, EngineVersionProbeAnswersTheFinerEngineEveryTime)
{
    const int first = sarvel::rubberBandEngineVersion();
    EXPECT_EQ(first, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(sarvel::rubberBandEngineVersion(), first);
}

TEST(RubberBandStretcher, FactoryKindOneIsTheRubberBandStretcher)
{
    // Asks the factory for kind one with 2 channels at 44.1 kHz; the dynamic_cast checks the
    // returned object's real type, not just that something was built.
    auto stretcher = sarvel::makeTimeStretcher(sarvel::rubberBandStretcherKind, 2, 44100.0);
    EXPECT_NE(dynamic_cast<sarvel::RubberBandStretcher*>(stretcher.get()), nullptr);
}

TEST(RubberBandStretcher, JumpBeforeTheStartClampsToZeroAndReplaysTheSource)
{
    const double rate = 0.95;
    // Three seconds of clicks, the first starting at frame 441 and then one every 11025 frames.
    const size_t frames = 3 * 44100;
    const std::vector<float> source = clickTrain(frames, 441, 11025);
    sarvel::RubberBandStretcher stretcher(channels, sampleRate);
    stretcher.setSource(source.data(), frames);
    stretcher.setRate(rate);
    // The output length caps the run: processBlock returns false once 60000 output frames are
    // reached, so the 50 warm-up blocks must fit within it.
    stretcher.setOutputLength(60000);
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(stretcher.processBlock());
    // The output frame count before the jump; the jump should move only the source side, leaving
    // this unchanged.
    const size_t at = stretcher.outputFrames();

    // A position a billion frames before the start must clamp to source frame 0 rather than go
    // negative.
    stretcher.jump(-1e9);
    EXPECT_EQ(stretcher.sourcePosition(), 0.0);
    ASSERT_TRUE(stretcher.processBlock());
    EXPECT_EQ(stretcher.blockSourceFrame(), 0);
    EXPECT_EQ(stretcher.blockOutputFrame(), at);
    while (stretcher.processBlock())
    {
    }
    stretcher.finish();

    // The first click comes again, as from a fresh start, at the jump's output frame.
    const double firstCentre = clickCentres(frames, 441, 11025).front();
    // Worked example: the first centre is 441 + 22 = 463, and at rate 0.95 it lands 463 / 0.95 ≈
    // 487 frames after at. The 44-frame tolerance is about 1 ms.
    const double expected = static_cast<double>(at) + firstCentre / rate;
    const std::vector<double> found = clickPeaks(stretcher.output(), {expected}, 1000.0);
    EXPECT_NEAR(found[0], expected, 44.0);
}

TEST(RubberBandStretcher, JumpDropsAudioTheLibraryAndQueueStillHeld)
{
    // A single click that, without a jump, comes out a few hundred frames after block 60;
    // by then the library has long analysed it. After a jump into silence it must not appear.
    const double rate = 1.02;
    const size_t frames = 4 * 44100;
    const int jumpAfterBlocks = 60;

    // A dry run over silence at the same rate gives the source position and output frame after 60
    // blocks, so the click can be placed relative to them.
    sarvel::RubberBandStretcher dry(channels, sampleRate);
    const std::vector<float> silence(frames * channels, 0.0f);
    dry.setSource(silence.data(), frames);
    dry.setRate(rate);
    for (int i = 0; i < jumpAfterBlocks; ++i)
        ASSERT_TRUE(dry.processBlock());
    const double jumpPosition = dry.sourcePosition();
    const size_t jumpFrame = dry.outputFrames();

    std::vector<float> source(frames * channels, 0.0f);
    // The click starts 300 source frames past the jump point, ahead of where the source had
    // reached.
    const size_t clickStart = static_cast<size_t>(jumpPosition) + 300;
    const std::vector<float> click = clickTrain(clickFrames, 0, frames);
    std::copy(click.begin(), click.end(),
              source.begin() + static_cast<std::ptrdiff_t>(clickStart * channels));
    // The +22 is the click's centre offset, (45 − 1) / 2, and the source distance is divided by
    // rate to convert it to output frames.
    const double clickOutput = static_cast<double>(jumpFrame) + (clickStart + 22 - jumpPosition) / rate;

    for (bool jump : {false, true})
    {
        sarvel::RubberBandStretcher stretcher(channels, sampleRate);
        stretcher.setSource(source.data(), frames);
        stretcher.setRate(rate);
        stretcher.setOutputLength(jumpFrame + 20000);
        for (int i = 0; i < jumpAfterBlocks; ++i)
            ASSERT_TRUE(stretcher.processBlock());
        if (jump)
            stretcher.jump(30000.0); // into silence
        while (stretcher.processBlock())
        {
        }
        stretcher.finish();
        const std::vector<double> env = envelope(stretcher.output());
        double loudest = 0.0;
        // Only output from the jump frame onward is checked; anything above 1e-8 there would be
        // leaked pre-jump audio.
        for (size_t i = jumpFrame; i < env.size(); ++i)
            loudest = std::max(loudest, env[i]);
        if (jump)
            EXPECT_LT(loudest, 1e-8) << "audio from before the jump came out after it";
        else
            EXPECT_NEAR(clickPeaks(stretcher.output(), {clickOutput}, 2000.0)[0], clickOutput, 44.0);
    }
}

TEST(RubberBandStretcher, BlocksAllocateNothingOnceRunning)
{
    if (!realtimecounters::available())
        GTEST_SKIP() << "allocations are not counted in sanitizer builds";

    const size_t frames = 20 * 44100;
    const std::vector<float> source = sine(440.0, frames);
    sarvel::RubberBandStretcher stretcher(channels, sampleRate);
    stretcher.setSource(source.data(), frames);
    stretcher.setRate(1.03);
    stretcher.setOutputLength(15 * 44100);
    // Sixteen warm-up blocks run before counting, so allocations made while starting up are
    // excluded.
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(stretcher.processBlock());

    const long before = realtimecounters::allocations();
    int blocks = 0;
    while (stretcher.processBlock())
        ++blocks;
    EXPECT_EQ(realtimecounters::allocations() - before, 0) << "over " << blocks << " blocks";
    // With 15 s of output there must be over 1000 counted blocks, so a zero count covers a long
    // steady run.
    EXPECT_GT(blocks, 1000);
}
} // namespace
