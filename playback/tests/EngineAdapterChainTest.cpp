#include "tovanel/EngineAdapter.h"
#include "tovanel/PluginHost.h"

#include "AdapterTestSupport.h"
#include "CallbackDriver.h"
#include "PluginTestSupport.h"

#include <gtest/gtest.h>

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
