// The audio callback with an active plug-in chain allocates nothing and takes no lock of ours after
// warm-up, for block sizes from 64 to 2048 and through the 48 kHz resampler route, whose block
// length changes on every call. Excluded, counted and reported: what the plug-in's own binary does,
// and JUCE's uncontended per-node critical sections (the graph's node callback lock and the VST3
// host's MIDI event lists).

#include "tovanel/EngineAdapter.h"
#include "tovanel/PluginHost.h"

#include "AdapterTestSupport.h"
#include "CallbackDriver.h"
#include "PluginTestSupport.h"
#include "RealTimeCounters.h"

#include <gtest/gtest.h>

#include <thread>

using namespace tovanel;
using namespace tovanel::testsupport;

namespace
{
struct Counts
{
    long allocations = 0, mallocs = 0, locks = 0, foreignAllocations = 0, foreignLocks = 0,
         recursiveLocks = 0;
    long calls = 0;
};

// Calls the source on a thread of its own: `warmUp` calls, then `calls` counted ones.
template <typename Source> Counts callAndCount(Source& source, int deviceBlock, int warmUp, int calls)
{
    Counts counts;
    std::thread audio(
        [&]
        {
            juce::AudioBuffer<float> buffer(2, deviceBlock);
            for (int i = 0; i < warmUp + calls; ++i)
            {
                const long a = realtimecounters::allocations(), m = realtimecounters::mallocs(),
                           l = realtimecounters::locks(), fa = realtimecounters::foreignAllocations(),
                           fl = realtimecounters::foreignLocks(), rl = realtimecounters::recursiveLocks();
                source.getNextAudioBlock(juce::AudioSourceChannelInfo(&buffer, 0, deviceBlock));
                if (i < warmUp)
                    continue;
                counts.allocations += realtimecounters::allocations() - a;
                counts.mallocs += realtimecounters::mallocs() - m;
                counts.locks += realtimecounters::locks() - l;
                counts.foreignAllocations += realtimecounters::foreignAllocations() - fa;
                counts.foreignLocks += realtimecounters::foreignLocks() - fl;
                counts.recursiveLocks += realtimecounters::recursiveLocks() - rl;
                ++counts.calls;
            }
        });
    audio.join();
    return counts;
}

struct RouteCase
{
    int deviceBlock;
    bool resampled; // the device runs at 48 kHz: the adapter is played through the resampler
};

std::string routeName(const RouteCase& c)
{
    return std::to_string(c.deviceBlock) + (c.resampled ? "_via48k" : "_direct");
}

void PrintTo(const RouteCase& c, std::ostream* os)
{
    *os << routeName(c);
}

class PluginChainRealTime : public testing::TestWithParam<RouteCase>
{
};
} // namespace

TEST_P(PluginChainRealTime, CallbackAllocatesNothingAndTakesNoLockOfOurs)
{
    if (!realtimecounters::available())
        GTEST_SKIP() << "not counted in sanitizer builds";
    const auto [deviceBlock, resampled] = GetParam();
    ScratchHome home(currentTestName());
    AdapterWithTracks fixture(chainTestTracks(), currentTestName());
    EngineAdapter& adapter = *fixture.adapter;

    constexpr int slots = 4;
    PluginHost host(nullptr);
    const auto desc = knownTestGain(host, testGainBundle());
    for (int i = 0; i < slots; ++i)
    {
        juce::String error;
        ASSERT_TRUE(host.addPlugin(desc, error)) << error;
    }
    host.setSlotBypassed(1, true); // a bypassed slot on the way too
    adapter.pluginHost = &host;
    excludeTestGainBinaryFromCounts();

    juce::ResamplingAudioSource resampler(&adapter, false, 2);
    if (resampled)
    {
        resampler.setResamplingRatio(44100.0 / 48000.0);
        resampler.prepareToPlay(deviceBlock, 48000.0);
    }
    else
    {
        adapter.prepareToPlay(deviceBlock, 44100.0);
    }
    ASSERT_TRUE(host.prepared.load());

    adapter.play();
    ASSERT_TRUE(waitFor([&] { return adapter.bufferedFrames() > 3 * 44100; }, 60.0));
    const int calls = 44100 * 2 / deviceBlock + 8; // about two seconds of audio, at least eight calls
    const Counts counts = resampled ? callAndCount(resampler, deviceBlock, 16, calls)
                                    : callAndCount(adapter, deviceBlock, 16, calls);
    adapter.stopRenderThread();
    adapter.pluginHost = nullptr;

    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.mallocs, 0);
    // The only locks: JUCE's uncontended per-node critical sections (the graph's node callback lock
    // and the VST3 host's MIDI event lists); no std::mutex or other lock.
    EXPECT_EQ(counts.locks - counts.recursiveLocks, 0);
    // What was excluded, for the record (the note quotes these).
    std::printf(
        "[counts] block %d %s: per call %.2f JUCE critical-section locks, %.2f plug-in locks, %.2f plug-in "
        "allocations\n",
        deviceBlock, resampled ? "via 48 kHz" : "direct",
        static_cast<double>(counts.recursiveLocks) / static_cast<double>(counts.calls),
        static_cast<double>(counts.foreignLocks) / static_cast<double>(counts.calls),
        static_cast<double>(counts.foreignAllocations) / static_cast<double>(counts.calls));
    EXPECT_GT(counts.recursiveLocks, 0); // the graph did run
}

INSTANTIATE_TEST_SUITE_P(Routes, PluginChainRealTime,
                         testing::Values(RouteCase{64, false}, RouteCase{256, false}, RouteCase{512, false},
                                         RouteCase{1024, false}, RouteCase{2048, false}, RouteCase{64, true},
                                         RouteCase{512, true}, RouteCase{2048, true}),
                         [](const testing::TestParamInfo<RouteCase>& info) { return routeName(info.param); });
