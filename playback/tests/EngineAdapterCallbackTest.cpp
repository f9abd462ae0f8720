#include "tovanel/EngineAdapter.h"

#include "AdapterTestSupport.h"
#include "CallbackDriver.h"
#include "EngineAdapterProbe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace tovanel;
using namespace tovanel::testsupport;

namespace
{
constexpr int block = EngineAdapter::renderBlockFrames;

std::vector<ClickTrackParams> oneTrack(double level = 1.0)
{
    ClickTrackParams params{"a.wav", "Track A", "Artist One", 120.0, 0.05, 24, 220.0, "8A", 5.0};
    params.level = level;
    return {params};
}

// The first block the engine renders for these tracks.
std::vector<float> firstBlock(const AdapterWithTracks& fixture)
{
    std::vector<float> frames;
    DirectMix(fixture.inputs({0})).pull(frames);
    return frames;
}

float peak(const std::vector<float>& samples)
{
    float p = 0.0f;
    for (float s : samples)
        p = std::max(p, std::abs(s));
    return p;
}

double rms(const std::vector<float>& samples, std::size_t count)
{
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i)
        sum += static_cast<double>(samples[i]) * samples[i];
    return std::sqrt(sum / static_cast<double>(count));
}
} // namespace

struct RegionCase
{
    int channels;
    int startSample;
};

void PrintTo(const RegionCase& c, std::ostream* os)
{
    *os << c.channels << " channels, region from " << c.startSample;
}

class EngineAdapterRegion : public testing::TestWithParam<RegionCase>
{
};

// Through the resampler the region starts inside a larger buffer: only the region is cleared and
// filled; a one-channel output gets the left channel; channels past the second stay silent.
TEST_P(EngineAdapterRegion, OnlyTheRegionIsWrittenWithLeftAndRightInPlace)
{
    const RegionCase c = GetParam();
    AdapterWithTracks fixture(oneTrack(), currentTestName());
    EngineAdapter& adapter = *fixture.adapter;
    const std::vector<float> expected = firstBlock(fixture);
    adapter.play();
    ASSERT_TRUE(waitFor([&] { return adapter.bufferedFrames() >= block; }, 20.0));

    constexpr int n = 512;
    constexpr float marker = 7.0f;
    juce::AudioBuffer<float> buffer(c.channels, c.startSample + n + 23);
    for (int ch = 0; ch < c.channels; ++ch)
        juce::FloatVectorOperations::fill(buffer.getWritePointer(ch), marker, buffer.getNumSamples());
    adapter.getNextAudioBlock(juce::AudioSourceChannelInfo(&buffer, c.startSample, n));
    adapter.stopRenderThread();

    for (int ch = 0; ch < c.channels; ++ch)
    {
        const float* data = buffer.getReadPointer(ch);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            const int k = i - c.startSample;
            float want = marker;
            if (k >= 0 && k < n)
                want = ch < 2 ? expected[static_cast<std::size_t>(2 * k + ch)] : 0.0f;
            ASSERT_EQ(data[i], want) << "channel " << ch << ", sample " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Regions, EngineAdapterRegion,
                         testing::Values(RegionCase{1, 0}, RegionCase{2, 0}, RegionCase{2, 37},
                                         RegionCase{3, 37}),
                         [](const testing::TestParamInfo<RegionCase>& info) {
                             return std::to_string(info.param.channels) + "Channels_From" +
                                    std::to_string(info.param.startSample);
                         });

// After prepareToPlay the output compressor (threshold -1 dB, ratio 20, attack 1 ms, release 100 ms)
// acts on each channel of the callback's output; a loud mix comes out lower.
TEST(EngineAdapterCallback, OutputCompressorRunsAfterPrepare)
{
    AdapterWithTracks fixture(oneTrack(12.0), currentTestName()); // a bed above -1 dB
    EngineAdapter& adapter = *fixture.adapter;
    std::vector<float> mix;
    DirectMix(fixture.inputs({0})).pullBlocks(3, mix);

    juce::dsp::Compressor<float> compressor;
    compressor.prepare({44100.0, static_cast<juce::uint32>(block), 2});
    compressor.setThreshold(-1.0f);
    compressor.setRatio(20.0f);
    compressor.setAttack(1.0f);
    compressor.setRelease(100.0f);
    std::vector<float> expected(mix.size());
    for (std::size_t first = 0; first + 512 <= mix.size() / 2; first += 512)
        for (int ch = 0; ch < 2; ++ch)
            for (std::size_t i = first; i < first + 512; ++i)
                expected[2 * i + static_cast<std::size_t>(ch)] =
                    compressor.processSample(ch, mix[2 * i + static_cast<std::size_t>(ch)]);

    CallbackDriver::Options options;
    options.prepareRate = 44100.0;
    CallbackDriver driver(adapter, options);
    driver.setAllowance(3 * block);
    driver.setMode(CallbackDriver::Mode::WhenReady);
    adapter.play();
    ASSERT_TRUE(driver.waitUntilAllowanceUsed(20.0));
    driver.setMode(CallbackDriver::Mode::Hold);
    EXPECT_TRUE(adapter.compressorReady.load());
    EXPECT_EQ(adapter.fadeLength.load(), 353);

    const std::vector<float> out = driver.output();
    EXPECT_TRUE(framesEqual(out, 0, expected, 0, 3 * block));
    EXPECT_GT(peak(mix), 0.95f);
    EXPECT_LT(rms(out, mix.size()), 0.97 * rms(mix, mix.size()));
}

// The fade-in lasts 8 ms at the prepared rate, rounded half away from zero.
TEST(EngineAdapterCallback, FadeLengthIsEightMillisecondsAtThePreparedRate)
{
    const std::pair<double, int> cases[] = {{44100.0, 353}, {48000.0, 384}, {22050.0, 176},
                                            {96000.0, 768}, {8000.0, 64},   {44062.5, 353}};
    for (const auto& [rate, frames] : cases)
    {
        EngineAdapter adapter(programFormats());
        adapter.prepareToPlay(512, rate);
        EXPECT_EQ(adapter.fadeLength.load(), frames) << rate << " Hz";
    }
}

// The blocks after a start, before the first pull reaches the ring, are silent and count as
// underruns; so do they not while nothing plays.
TEST(EngineAdapterCallback, BlocksBeforeTheFirstPullAreSilentUnderruns)
{
    AdapterWithTracks fixture(oneTrack(), currentTestName());
    EngineAdapter& adapter = *fixture.adapter;
    juce::AudioBuffer<float> buffer(2, 512);
    const auto callback = [&]
    {
        buffer.clear();
        adapter.getNextAudioBlock(juce::AudioSourceChannelInfo(&buffer, 0, 512));
        return buffer.getMagnitude(0, 512);
    };

    adapter.rebuildEngine(true);
    EXPECT_EQ(callback(), 0.0f);
    EXPECT_EQ(adapter.underruns.load(), 0);
    EXPECT_EQ(adapter.framesPlayed.load(), 0);

    adapter.play();
    int silentCalls = 0;
    while (adapter.bufferedFrames() == 0)
    {
        const float level = callback();
        if (level != 0.0f)
            break; // the first pull arrived during this call
        ++silentCalls;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(silentCalls, 0) << "the first pull came before any call";
    EXPECT_GE(adapter.underruns.load(), silentCalls - 1);
    EXPECT_LE(adapter.underruns.load(), silentCalls + 1);
    EXPECT_GT(callback(), 0.0f);
    adapter.stopRenderThread();
}

// Playing a list whose tracks are all missing builds an instance with an empty queue and starts
// nothing.
TEST(EngineAdapterCallback, PlayWithOnlyMissingTracksStartsNothing)
{
    ScratchFolder scratch(currentTestName());
    sarvel::TrackLibrary library;
    for (const char* name : {"gone-1.wav", "gone-2.wav"})
    {
        sarvel::TrackAnalysis entry;
        entry.path = scratch.file(name).getFullPathName().toStdString();
        entry.title = name;
        library.upsert(entry);
    }
    ASSERT_TRUE(library.save(scratch.file("library.json").getFullPathName().toStdString()));

    EngineAdapter adapter(programFormats());
    ASSERT_TRUE(adapter.loadLibrary(scratch.file("library.json")));
    adapter.play();
    EXPECT_TRUE(adapter.hasEngine());
    EXPECT_EQ(adapter.queueLength.load(), 0);
    EXPECT_FALSE(adapter.playing.load());
    EXPECT_FALSE(adapter.finished.load());
    EXPECT_FALSE(EngineAdapterProbe::running(adapter));
    EXPECT_FALSE(EngineAdapterProbe::hasRenderThread(adapter));
    const auto lock = adapter.lockTracks();
    for (const TrackRecord& r : adapter.tracks)
    {
        EXPECT_TRUE(r.missing);
        EXPECT_EQ(r.engineIndex, -1);
    }
}

// A rebuild with its position reset empties the ring; without, it leaves the ring to the jump that
// follows. Both start the played frames again from 0.
TEST(EngineAdapterCallback, RebuildEmptiesTheRingOnlyWithAReset)
{
    AdapterWithTracks fixture(oneTrack(), currentTestName());
    EngineAdapter& adapter = *fixture.adapter;
    adapter.play();
    ASSERT_TRUE(waitFor([&] { return adapter.bufferedFrames() >= 2 * block; }, 20.0));
    adapter.stopRenderThread();
    EngineAdapterProbe::waitForPausedRenderThreads(adapter); // its last pull reaches the ring
    adapter.framesPlayed.store(1234);
    const int held = adapter.bufferedFrames();

    adapter.rebuildEngine(false);
    EXPECT_EQ(adapter.bufferedFrames(), held);
    EXPECT_EQ(adapter.framesPlayed.load(), 0);
    EXPECT_EQ(adapter.currentQueuePos.load(), -1);
    EXPECT_EQ(adapter.queueLength.load(), 1);

    adapter.framesPlayed.store(1234);
    adapter.stopAndRebuild();
    EXPECT_EQ(adapter.bufferedFrames(), 0);
    EXPECT_EQ(adapter.framesPlayed.load(), 0);
}

// The status poll never waits for the engine: while the engine mutex is taken it answers the last
// status it took (a default one, valid false, before the first); without an instance, valid false.
TEST(EngineAdapterCallback, StatusPollAnswersTheCacheWhileTheEngineIsBusy)
{
    AdapterWithTracks fixture(oneTrack(), currentTestName());
    EngineAdapter& adapter = *fixture.adapter;
    EXPECT_FALSE(adapter.pollStatus().valid);

    adapter.rebuildEngine(true);
    {
        std::lock_guard<std::mutex> busy(EngineAdapterProbe::engineMutex(adapter));
        const EngineStatus cached = adapter.pollStatus();
        EXPECT_FALSE(cached.valid);
        EXPECT_EQ(cached.queuePos, -1);
    }

    adapter.play();
    ASSERT_TRUE(waitFor([&] { return adapter.bufferedFrames() >= block; }, 20.0));
    adapter.stopRenderThread();
    EngineAdapterProbe::waitForPausedRenderThreads(adapter);
    const EngineStatus fresh = adapter.pollStatus();
    EXPECT_TRUE(fresh.valid);
    EXPECT_EQ(fresh.current, "Track A");
    EXPECT_EQ(fresh.queuePos, 0);
    EXPECT_EQ(fresh.queueLen, 1);
    EXPECT_NEAR(fresh.masterBpm, 120.0, 1e-9);
    EXPECT_GT(fresh.bufferedAheadSec, 0.0);
    EXPECT_EQ(adapter.currentQueuePos.load(), 0);
    EXPECT_EQ(adapter.legStartFrame.load(), fresh.legStartFrame);
    {
        std::lock_guard<std::mutex> busy(EngineAdapterProbe::engineMutex(adapter));
        const EngineStatus cached = adapter.pollStatus();
        EXPECT_TRUE(cached.valid);
        EXPECT_EQ(cached.current, fresh.current);
        EXPECT_EQ(cached.legStartFrame, fresh.legStartFrame);
        EXPECT_EQ(cached.bufferedAheadSec, fresh.bufferedAheadSec);
    }
}

// Progress of the current track: frames played since its leg began over its duration, clamped to
// [0, 1]; 0 when no record carries the current title with a positive duration.
TEST(EngineAdapterCallback, ProgressOfTheCurrentTrack)
{
    AdapterWithTracks fixture(oneTrack(), currentTestName());
    EngineAdapter& adapter = *fixture.adapter;
    EXPECT_EQ(adapter.currentProgress(), 0.0);
    adapter.play();
    ASSERT_TRUE(waitFor([&] { return adapter.bufferedFrames() >= block; }, 20.0));
    adapter.stopRenderThread();
    EngineAdapterProbe::waitForPausedRenderThreads(adapter);
    const EngineStatus status = adapter.pollStatus();
    ASSERT_EQ(status.current, "Track A");
    double duration = 0.0;
    {
        const auto lock = adapter.lockTracks();
        duration = adapter.tracks[0].durationSec;
    }
    const auto at = [&](double seconds)
    {
        adapter.framesPlayed.store(status.legStartFrame +
                                   static_cast<std::int64_t>(std::llround(seconds * 44100.0)));
        return adapter.currentProgress();
    };
    EXPECT_NEAR(at(duration / 4.0), 0.25, 1e-4);
    EXPECT_EQ(at(-1.0), 0.0);
    EXPECT_EQ(at(duration + 1.0), 1.0);
    {
        const auto lock = adapter.lockTracks();
        adapter.tracks[0].title = "Renamed";
    }
    EXPECT_EQ(at(duration / 4.0), 0.0);
}
