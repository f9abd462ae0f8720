#include "tovanel/EngineAdapter.h"
#include "tovanel/PluginHost.h"

#include "AdapterTestSupport.h"
#include "CallbackDriver.h"
#include "PluginTestSupport.h"
#include "RealTimeCounters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

using namespace tovanel;
using namespace tovanel::testsupport;

// The adapter prepares and releases the chain with its own prepare and release (512 frames for an
// unknown block size) and works alone without a host.
TEST(EngineAdapterChain, PrepareAndReleaseReachTheHost)
{
    ScratchHome home(currentTestName());
    PluginHost host(nullptr);
    EngineAdapter adapter(programFormats());
    adapter.prepareToPlay(256, 44100.0); // no host yet: nothing to reach
    adapter.pluginHost = &host;
    adapter.prepareToPlay(0, 48000.0);
    EXPECT_TRUE(host.prepared.load());
    EXPECT_EQ(host.blockSize.load(), 512);
    EXPECT_EQ(host.sampleRate.load(), 48000.0);
    adapter.prepareToPlay(1024, 44100.0);
    EXPECT_EQ(host.blockSize.load(), 1024);
    adapter.releaseResources();
    EXPECT_FALSE(host.prepared.load());
}

// The chain sits between the fade-in and the compressor: with TestGain at g in the chain, the
// played mix is the engine's mix times g, frame for frame.
TEST(EngineAdapterChain, PlayedMixGoesThroughTheChain)
{
    ScratchHome home(currentTestName());
    AdapterWithTracks fixture(chainTestTracks(), currentTestName());
    EngineAdapter& adapter = *fixture.adapter;

    PluginHost host(nullptr);
    const auto desc = knownTestGain(host, testGainBundle());
    juce::String error;
    ASSERT_TRUE(host.addPlugin(desc, error)) << error;
    setPluginParameter(*host.getSlotProcessor(0), "Gain", 0.25f);
    host.prepareChain(44100.0, 512); // the chain alone: no compressor in the way of the comparison
    adapter.pluginHost = &host;

    std::vector<float> reference;
    DirectMix(fixture.inputs({0, 1})).pullBlocks(40, reference);

    CallbackDriver driver(adapter, {});
    const std::int64_t frames = 300 * 512;
    driver.setAllowance(frames);
    driver.setMode(CallbackDriver::Mode::WhenReady);
    adapter.play();
    ASSERT_TRUE(driver.waitUntilAllowanceUsed(30.0));
    driver.setMode(CallbackDriver::Mode::Hold);
    adapter.stopRenderThread();

    const auto out = driver.output();
    ASSERT_EQ(out.size(), static_cast<std::size_t>(2 * frames));
    float worst = 0.0f;
    for (std::size_t i = 0; i < out.size(); ++i)
        worst = std::max(worst, std::abs(out[i] - reference[i] * 0.25f));
    EXPECT_LE(worst, 1e-6f);
    adapter.pluginHost = nullptr;
}

namespace
{
enum class Route
{
    direct,
    via48k // the device runs at 48 kHz: the adapter plays through the resampler, as the app routes it
};

struct EditCase
{
    Route route;
    float gain;
};

struct ChainRun
{
    std::vector<float> output; // interleaved stereo at the device's rate
    long blocksDuringEdits = 0;
    int underruns = 0;
    long allocations = 0; // in the callback, apart from the plug-in's own code
    long locks = 0;       // likewise, apart from JUCE's uncontended critical sections
};

constexpr int deviceBlock = 512;

// Plays the two click tracks through a chain of one TestGain at `gain`, with a device thread calling
// a block every block length, for `frames` device frames (at least; with edits, until 0.3 s after
// them). With edits, 20 times while it plays: a second TestGain is added, moved in front of the first
// and removed again, so the chain's effect is the same all along.
ChainRun playWhileEditing(const EditCase& c, bool edit, std::int64_t frames, const juce::String& name)
{
    ChainRun run;
    AdapterWithTracks fixture(chainTestTracks(), name);
    EngineAdapter& adapter = *fixture.adapter;
    PluginHost host(nullptr);
    const auto desc = knownTestGain(host, testGainBundle());
    juce::String error;
    EXPECT_TRUE(host.addPlugin(desc, error)) << error;
    setPluginParameter(*host.getSlotProcessor(0), "Gain", c.gain);
    adapter.pluginHost = &host;
    excludeTestGainBinaryFromCounts(); // the plug-in's own work in its processBlock is its business

    CallbackDriver::Options options;
    options.blockSizes = {deviceBlock};
    juce::ResamplingAudioSource resampler(&adapter, false, 2);
    if (c.route == Route::via48k)
    {
        resampler.setResamplingRatio(44100.0 / 48000.0);
        resampler.prepareToPlay(deviceBlock, 48000.0);
        options.source = &resampler;
        options.deviceRate = 48000.0;
    }
    else
    {
        adapter.prepareToPlay(deviceBlock, 44100.0);
    }
    EXPECT_TRUE(host.prepared.load());

    CallbackDriver driver(adapter, options);
    adapter.play();
    EXPECT_TRUE(waitFor([&] { return adapter.bufferedFrames() > 6 * 44100; }, 60.0));
    driver.setMode(CallbackDriver::Mode::Paced);
    if (edit)
    {
        EXPECT_TRUE(waitFor([&] { return driver.callsMade() > 20; }, 10.0)); // steady playback first
        const long before = driver.callsMade();
        // Each edit waits for a block of its own and then 0 to 11 ms more, so that the edits start
        // at every phase of the blocks.
        int step = 0;
        const auto nextBlock = [&]
        {
            const long calls = driver.callsMade();
            EXPECT_TRUE(waitFor([&] { return driver.callsMade() > calls; }, 10.0));
            std::this_thread::sleep_for(std::chrono::milliseconds(step++ * 7 % 12));
        };
        for (int cycle = 0; cycle < 20; ++cycle)
        {
            nextBlock();
            EXPECT_TRUE(host.addPlugin(desc, error)) << error;
            nextBlock();
            EXPECT_TRUE(host.moveSlot(1, 0));
            nextBlock();
            EXPECT_TRUE(host.removeSlot(0));
        }
        run.blocksDuringEdits = driver.callsMade() - before;
        const auto after = driver.framesRecorded() + static_cast<std::int64_t>(0.3 * options.deviceRate);
        frames = std::max(frames, after);
    }
    EXPECT_TRUE(waitFor([&] { return driver.framesRecorded() >= frames; }, 60.0));
    driver.setMode(CallbackDriver::Mode::Hold);
    adapter.stopRenderThread();
    run.underruns = adapter.underruns.load();
    run.allocations = driver.allocationsAfterWarmUp() + driver.mallocsAfterWarmUp();
    run.locks = driver.locksTaken() - driver.recursiveLocksTaken();
    run.output = driver.output();
    run.output.resize(static_cast<std::size_t>(2 * frames));
    adapter.pluginHost = nullptr;
    return run;
}

// Device blocks in which some sample differs from the reference by more than the tolerance.
int blocksDiffering(const std::vector<float>& actual, const std::vector<float>& reference)
{
    int blocks = 0;
    for (std::size_t start = 0; start < actual.size(); start += 2 * deviceBlock)
    {
        const std::size_t end = std::min(actual.size(), start + 2 * deviceBlock);
        for (std::size_t i = start; i < end; ++i)
            if (std::abs(actual[i] - reference[i]) > 1e-6f)
            {
                ++blocks;
                break;
            }
    }
    return blocks;
}

void PrintTo(const EditCase& c, std::ostream* os)
{
    *os << (c.route == Route::direct ? "direct" : "via 48 kHz") << ", gain " << c.gain;
}

class ChainEdits : public testing::TestWithParam<EditCase>
{
};
} // namespace

// While the user adds, moves and removes plug-ins during playback every block still goes through a
// chain: with TestGain at gain 0 nothing at all comes out, and at gain 0.5 the output is the same,
// frame for frame, as that of a run without edits (no block unprocessed, muted or out of time). The
// callback meanwhile allocates nothing and takes no lock of ours.
TEST_P(ChainEdits, EveryBlockGoesThroughTheChainWhileItIsEdited)
{
    ScratchHome home(currentTestName());
    const EditCase c = GetParam();
    const ChainRun edited = playWhileEditing(c, true, 2 * 48000, currentTestName() + "_edited");
    const auto frames = static_cast<std::int64_t>(edited.output.size() / 2);
    EXPECT_GE(edited.blocksDuringEdits, 60);
    EXPECT_EQ(edited.underruns, 0);

    std::vector<float> reference(edited.output.size(), 0.0f);
    if (c.gain != 0.0f)
    {
        const ChainRun steady = playWhileEditing(c, false, frames, currentTestName() + "_steady");
        EXPECT_EQ(steady.underruns, 0);
        reference = steady.output;
        EXPECT_GT(blocksDiffering(reference, std::vector<float>(reference.size(), 0.0f)), 0); // not silent
    }
    const int wrong = blocksDiffering(edited.output, reference);
    std::printf("[edits] %s gain %.1f: %ld blocks during 60 edits, %d of %lld blocks not as without edits, "
                "%ld allocations and %ld locks in the callback\n",
                c.route == Route::direct ? "direct" : "via 48 kHz", static_cast<double>(c.gain),
                edited.blocksDuringEdits, wrong, static_cast<long long>(frames / deviceBlock),
                edited.allocations, edited.locks);
    EXPECT_EQ(wrong, 0);
    if (realtimecounters::available())
    {
        EXPECT_EQ(edited.allocations, 0);
        EXPECT_EQ(edited.locks, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, ChainEdits,
                         testing::Values(EditCase{Route::direct, 0.0f}, EditCase{Route::via48k, 0.0f},
                                         EditCase{Route::direct, 0.5f}, EditCase{Route::via48k, 0.5f}),
                         [](const testing::TestParamInfo<EditCase>& info)
                         {
                             return std::string(info.param.route == Route::direct ? "Direct" : "Via48k") +
                                    (info.param.gain == 0.0f ? "_Gain0" : "_GainHalf");
                         });
