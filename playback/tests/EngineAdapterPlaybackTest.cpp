#include "tovanel/EngineAdapter.h"

#include "AdapterTestSupport.h"
#include "CallbackDriver.h"
#include "EngineAdapterProbe.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tovanel;
using namespace tovanel::testsupport;

namespace
{
constexpr int block = EngineAdapter::renderBlockFrames;

// Three short tracks with beat grids a little apart, so the mix stretches and beat-matches them.
std::vector<ClickTrackParams> threeTracks()
{
    return {{"a.wav", "Track A", "Artist One", 120.0, 0.05, 24, 220.0, "8A", 5.0},
            {"b.wav", "Track B", "Artist Two", 124.0, 0.10, 24, 330.0, "9A", 6.0},
            {"c.wav", "Track C", "Artist Three", 118.0, 0.02, 24, 440.0, "3B", 4.0}};
}

// Two short tracks for pause and resume.
std::vector<ClickTrackParams> twoTracks()
{
    return {{"a.wav", "Track A", "Artist One", 120.0, 0.05, 24, 220.0, "8A", 5.0},
            {"b.wav", "Track B", "Artist Two", 124.0, 0.10, 24, 330.0, "9A", 6.0}};
}

// A first track long enough that after a second of play, with the ring and the engine eight
// seconds ahead each, the render position is still inside it: a skip or mix-now then has a next
// track to go to.
std::vector<ClickTrackParams> longFirstTrack()
{
    return {{"a.wav", "Track A", "Artist One", 120.0, 0.05, 48, 220.0, "8A", 5.0},
            {"b.wav", "Track B", "Artist Two", 124.0, 0.10, 24, 330.0, "9A", 6.0}};
}

std::size_t frames(const std::vector<float>& interleaved)
{
    return interleaved.size() / 2;
}
} // namespace

// The whole mix through render thread, ring and callback equals the engine's own output frame for
// frame, across legs and transitions; at the end of the queue playing goes false while the ring
// still plays out, without underruns; a later play reaches the end again at once.
TEST(EngineAdapterPlayback, WholeMixIsTheEnginesOutputAndTheRingPlaysOutAfterTheEnd)
{
    AdapterWithTracks fixture(threeTracks(), currentTestName());
    EngineAdapter& adapter = *fixture.adapter;

    std::vector<float> reference;
    DirectMix(fixture.inputs({0, 1, 2})).pullToEnd(reference);
    const std::size_t total = frames(reference);
    ASSERT_GT(total, static_cast<std::size_t>(44100 * 24));

    CallbackDriver driver(adapter, {});
    const std::int64_t tail = 4 * 44100 / 512 * 512; // about four seconds left in the ring at the end
    driver.setAllowance(static_cast<std::int64_t>(total) / 512 * 512 - tail);
    driver.setMode(CallbackDriver::Mode::WhenReady);
    adapter.play();
    ASSERT_TRUE(adapter.playing.load());

    ASSERT_TRUE(waitFor([&] { return adapter.finished.load(); }, 60.0));
    ASSERT_TRUE(driver.waitUntilAllowanceUsed(10.0));
    EXPECT_FALSE(adapter.playing.load());
    EXPECT_EQ(static_cast<std::size_t>(adapter.bufferedFrames()), total - (total / 512 * 512 - tail));
    const EngineStatus status = adapter.pollStatus();
    EXPECT_TRUE(status.finished);
    EXPECT_EQ(status.transitionsRendered, 2);

    driver.setAllowance(-1);
    ASSERT_TRUE(waitFor([&] { return adapter.bufferedFrames() == 0; }, 10.0));
    driver.setMode(CallbackDriver::Mode::Paced);
    driver.setMode(CallbackDriver::Mode::Hold);
    const std::vector<float> out = driver.output();
    EXPECT_TRUE(framesEqual(out, 0, reference, 0, total));
    EXPECT_TRUE(silentFrom(out, total));
    EXPECT_EQ(adapter.underruns.load(), 0);

    adapter.play();
    ASSERT_TRUE(waitFor([&] { return adapter.finished.load(); }, 10.0));
    EXPECT_FALSE(adapter.playing.load());
    EXPECT_EQ(adapter.bufferedFrames(), 0);
}

// A pause keeps the ring; the callback plays silence and takes nothing meanwhile; the resume plays
// on from the next frame at full level, so the output is still the engine's mix frame for frame.
TEST(EngineAdapterPlayback, PauseAndResumePlayOnFromTheNextFrameWithoutFade)
{
    AdapterWithTracks fixture(twoTracks(), currentTestName());
    EngineAdapter& adapter = *fixture.adapter;
    std::vector<float> reference;
    DirectMix(fixture.inputs({0, 1})).pullToEnd(reference);
    const std::size_t total = frames(reference);

    CallbackDriver driver(adapter, {});
    driver.setAllowance(3 * 44100 / 512 * 512);
    driver.setMode(CallbackDriver::Mode::WhenReady);
    adapter.play();
    ASSERT_TRUE(driver.waitUntilAllowanceUsed(20.0));

    adapter.stopRenderThread();
    EXPECT_FALSE(adapter.playing.load());
    EXPECT_FALSE(EngineAdapterProbe::running(adapter));
    EngineAdapterProbe::waitForPausedRenderThreads(adapter); // its last pull reaches the ring
    const int held = adapter.bufferedFrames();
    const auto playedBefore = adapter.framesPlayed.load();
    EXPECT_GT(held, 0);

    driver.setMode(CallbackDriver::Mode::Hold);
    const auto pauseStart = static_cast<std::size_t>(driver.framesRecorded());
    driver.setMode(CallbackDriver::Mode::Paced);
    ASSERT_TRUE(waitFor([&] { return driver.callsMade() > static_cast<long>(pauseStart / 512) + 10; }, 10.0));
    driver.setMode(CallbackDriver::Mode::Hold);
    const auto pauseEnd = static_cast<std::size_t>(driver.framesRecorded());
    EXPECT_EQ(adapter.bufferedFrames(), held);
    EXPECT_EQ(adapter.framesPlayed.load(), playedBefore);

    // Playing first: a block taken before would find the ring full but playback still paused.
    adapter.play();
    driver.setAllowance(-1);
    driver.setMode(CallbackDriver::Mode::WhenReady);
    ASSERT_TRUE(waitFor([&] { return adapter.finished.load() && adapter.bufferedFrames() == 0; }, 60.0));
    driver.setMode(CallbackDriver::Mode::Hold);

    const std::vector<float> out = driver.output();
    EXPECT_TRUE(framesEqual(out, 0, reference, 0, pauseStart));
    ASSERT_LE(pauseEnd * 2, out.size());
    EXPECT_TRUE(
        silentFrom(std::vector<float>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(2 * pauseEnd)),
                   pauseStart));
    EXPECT_TRUE(framesEqual(out, pauseEnd, reference, pauseStart, total - pauseStart));
    EXPECT_EQ(adapter.underruns.load(), 0);
}

// A skip or mix-now asked for while paused is carried out by the first pass after the resume: what
// the ring held is dropped, and the engine's material after the jump fades in over 353 frames, the
// first of them silent, then goes on frame for frame.
class EngineAdapterJump : public testing::TestWithParam<bool>
{
};

TEST_P(EngineAdapterJump, DropsTheRingAndFadesTheNewMaterialIn)
{
    const bool skip = GetParam();
    AdapterWithTracks fixture(longFirstTrack(), currentTestName());
    EngineAdapter& adapter = *fixture.adapter;

    CallbackDriver driver(adapter, {});
    driver.setAllowance(44100 / 512 * 512);
    driver.setMode(CallbackDriver::Mode::WhenReady);
    adapter.play();
    ASSERT_TRUE(driver.waitUntilAllowanceUsed(20.0));
    adapter.stopRenderThread();
    EngineAdapterProbe::waitForPausedRenderThreads(adapter); // its last pull reaches the ring
    const auto heard = static_cast<std::size_t>(driver.framesRecorded());
    const std::size_t pulled = heard + static_cast<std::size_t>(adapter.bufferedFrames());
    ASSERT_EQ(pulled % block, 0u);

    // The engine itself, driven to the same place.
    std::vector<float> before;
    std::vector<float> after;
    {
        DirectMix direct(fixture.inputs({0, 1}));
        direct.pullBlocks(static_cast<int>(pulled / block), before);
        ASSERT_EQ(skip ? sarvel_skip(direct.handle()) : sarvel_mix_now(direct.handle()), 1);
        direct.pullToEnd(after);
    }

    if (skip)
        adapter.requestSkip();
    else
        adapter.requestMixNow();
    driver.setAllowance(0);
    adapter.play();
    ASSERT_TRUE(waitFor([&] { return adapter.fadeRemaining.load() == 353; }, 20.0));
    driver.setAllowance(-1);
    ASSERT_TRUE(waitFor([&] { return adapter.finished.load() && adapter.bufferedFrames() == 0; }, 60.0));
    driver.setMode(CallbackDriver::Mode::Hold);
    EXPECT_EQ(adapter.fadeRemaining.load(), 0);

    const std::vector<float> out = driver.output();
    EXPECT_TRUE(framesEqual(out, 0, before, 0, heard));
    ASSERT_GE(frames(out), heard + frames(after));
    EXPECT_EQ(out[2 * heard], 0.0f);
    EXPECT_EQ(out[2 * heard + 1], 0.0f);
    for (std::size_t i = 0; i < 353; ++i)
    {
        const double gain = static_cast<double>(i) / 353.0;
        ASSERT_NEAR(out[2 * (heard + i)], after[2 * i] * gain, 1e-6) << "frame " << i << " of the fade";
        ASSERT_NEAR(out[2 * (heard + i) + 1], after[2 * i + 1] * gain, 1e-6)
            << "frame " << i << " of the fade";
    }
    EXPECT_TRUE(framesEqual(out, heard + 353, after, 353, frames(after) - 353));
    EXPECT_TRUE(silentFrom(out, heard + frames(after)));
}

INSTANTIATE_TEST_SUITE_P(SkipAndMixNow, EngineAdapterJump, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info)
                         { return info.param ? "Skip" : "MixNow"; });

// At the end of the queue with AutoDJ on, the render thread moves the best next track (by key, tempo
// and energy, seen from the track that ended) to the front, starts a new instance over the whole list
// and jumps to it with the fade-in: the output is the old mix up to the jump, then the new mix.
TEST(EngineAdapterPlayback, AutoDJStartsTheMixAgainAtTheBestNextTrack)
{
    // Seen from C (9A, 118 BPM, energy 4): B shares its key and wins over A, a step away on the wheel.
    std::vector<ClickTrackParams> trackParams = threeTracks();
    trackParams[2].camelot = "9A";
    AdapterWithTracks fixture(trackParams, currentTestName());
    EngineAdapter& adapter = *fixture.adapter;
    std::vector<float> oldMix;
    DirectMix(fixture.inputs({0, 1, 2})).pullToEnd(oldMix);

    MixSettings settings;
    settings.autoDJ = true;
    adapter.setMixSettings(settings);
    CallbackDriver driver(adapter, {});
    driver.setAllowance(0);
    driver.setMode(CallbackDriver::Mode::WhenReady);
    adapter.play();

    // Step through the mix, polling as the main component's timer does, until the status names the
    // last track as rendered to its end: the continuation then takes it as its reference.
    bool lastTrackReached = false;
    for (int step = 0; step < 1000 && !lastTrackReached; ++step)
    {
        const EngineStatus status = adapter.pollStatus();
        lastTrackReached = status.finished && status.queuePos == 2;
        if (!lastTrackReached)
        {
            driver.setAllowance(block);
            ASSERT_TRUE(driver.waitUntilAllowanceUsed(20.0));
        }
    }
    ASSERT_TRUE(lastTrackReached);
    EXPECT_FALSE(adapter.finished.load());

    driver.setAllowance(-1);
    ASSERT_TRUE(waitFor(
        [&]
        {
            const auto lock = adapter.lockTracks();
            return adapter.tracks.front().title == "Track B";
        },
        30.0));
    ASSERT_TRUE(
        waitFor([&] { return driver.framesRecorded() >= static_cast<std::int64_t>(frames(oldMix)); }, 30.0));
    driver.setMode(CallbackDriver::Mode::Hold);
    EXPECT_TRUE(adapter.playing.load());
    EXPECT_FALSE(adapter.finished.load());
    EXPECT_EQ(adapter.queueLength.load(), 3);
    {
        const auto lock = adapter.lockTracks();
        ASSERT_EQ(adapter.tracks.size(), 3u);
        const char* expected[] = {"Track B", "Track A", "Track C"};
        for (int i = 0; i < 3; ++i)
        {
            EXPECT_EQ(adapter.tracks[static_cast<std::size_t>(i)].title, expected[i]);
            EXPECT_EQ(adapter.tracks[static_cast<std::size_t>(i)].engineIndex, i);
        }
    }

    // The jump: the first frame that leaves the old mix, the fade's silent first frame.
    const std::vector<float> out = driver.output();
    std::size_t jump = 0;
    while (jump < frames(out) && jump < frames(oldMix) && out[2 * jump] == oldMix[2 * jump] &&
           out[2 * jump + 1] == oldMix[2 * jump + 1])
        ++jump;
    while (jump > 0 && !(out[2 * jump] == 0.0f && out[2 * jump + 1] == 0.0f))
        --jump; // the old mix may have matched the silent frame by chance
    ASSERT_GT(jump, 0u);
    EXPECT_TRUE(framesEqual(out, 0, oldMix, 0, jump));

    const std::size_t compared = frames(out) - jump;
    std::vector<float> newMix;
    DirectMix direct(fixture.inputs({1, 0, 2}));
    while (frames(newMix) < compared && direct.pull(newMix) == block)
    {
    }
    ASSERT_GE(frames(newMix), compared);
    for (std::size_t i = 0; i < 353; ++i)
    {
        const double gain = static_cast<double>(i) / 353.0;
        ASSERT_NEAR(out[2 * (jump + i)], newMix[2 * i] * gain, 1e-6) << "frame " << i << " of the fade";
    }
    EXPECT_TRUE(framesEqual(out, jump + 353, newMix, 353, compared - 353));
}
