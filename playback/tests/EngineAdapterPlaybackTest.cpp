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
std::vector<ClickTrackSpec> threeTracks()
{
    return {{"a.wav", "Track A", "Artist One", 120.0, 0.05, 24, 220.0, "8A", 5.0},
            {"b.wav", "Track B", "Artist Two", 124.0, 0.10, 24, 330.0, "9A", 6.0},
            {"c.wav", "Track C", "Artist Three", 118.0, 0.02, 24, 440.0, "3B", 4.0}};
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
