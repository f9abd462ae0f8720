#include "tovanel/EngineAdapter.h"

#include "AdapterTestSupport.h"
#include "CallbackDriver.h"
#include "RealTimeCounters.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace tovanel;
using namespace tovanel::testsupport;

namespace
{
std::vector<ClickTrackParams> shortTracks()
{
    return {{"a.wav", "Track A", "Artist One", 120.0, 0.05, 16, 220.0, "8A", 5.0},
            {"b.wav", "Track B", "Artist Two", 124.0, 0.10, 16, 330.0, "9A", 6.0},
            {"c.wav", "Track C", "Artist Three", 118.0, 0.02, 16, 440.0, "9A", 4.0}};
}

std::string firstTitle(EngineAdapter& adapter)
{
    const auto lock = adapter.lockTracks();
    return adapter.tracks.empty() ? std::string() : adapter.tracks.front().title;
}
} // namespace

// The counters themselves see what they are meant to see on this thread.
TEST(EngineAdapterRealTime, CountersSeeAllocationsAndLocks)
{
    if (!realtimecounters::available())
        GTEST_SKIP() << "not counted in sanitizer builds";
    std::mutex mutex;
    const long allocations = realtimecounters::allocations();
    const long locks = realtimecounters::locks();
    auto p = std::make_unique<int>(3);
    {
        std::lock_guard<std::mutex> lock(mutex);
    }
    EXPECT_EQ(realtimecounters::allocations(), allocations + 1);
    EXPECT_EQ(realtimecounters::locks(), locks + 1);
}

// Through start, skip, mix-now, pause, resume, an AutoDJ continuation and the drain at the end of the
// queue, with blocks of changing sizes and the compressor on, the audio callback takes no lock and
// allocates only on a block larger than any before on its thread.
TEST(EngineAdapterRealTime, CallbackTakesNoLockAndAllocatesOnlyForALargerBlock)
{
    if (!realtimecounters::available())
        GTEST_SKIP() << "not counted in sanitizer builds";
    AdapterWithTracks fixture(shortTracks(), currentTestName());
    EngineAdapter& adapter = *fixture.adapter;
    MixSettings settings;
    settings.autoDJ = true;
    adapter.setMixSettings(settings);

    CallbackDriver::Options options;
    options.blockSizes = {512, 256, 1024, 480, 1024, 64, 512, 2048, 128, 2048};
    options.speed = 16.0;
    options.prepareRate = 44100.0;
    CallbackDriver driver(adapter, options);
    driver.setMode(CallbackDriver::Mode::Paced);
    const auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };

    adapter.play();
    pause(150);
    adapter.requestSkip();
    pause(150);
    adapter.requestMixNow();
    pause(150);
    adapter.stopRenderThread();
    pause(50);
    adapter.play();
    adapter.requestSkip(); // on to the last track, whose end brings the continuation
    ASSERT_TRUE(waitFor(
        [&]
        {
            adapter.pollStatus();
            return firstTitle(adapter) != "Track A";
        },
        30.0))
        << "no AutoDJ continuation";
    settings.autoDJ = false;
    adapter.setMixSettings(settings);
    ASSERT_TRUE(waitFor([&] { return adapter.finished.load() && adapter.bufferedFrames() == 0; }, 30.0));
    pause(50);
    driver.setMode(CallbackDriver::Mode::Hold);

    EXPECT_GT(driver.callsMade(), 200);
    EXPECT_EQ(driver.allocationsAfterWarmUp(), 0);
    EXPECT_EQ(driver.locksTaken(), 0);
}
