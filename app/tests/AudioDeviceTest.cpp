/*
 * Runs the main component against a private dummy JACK server at 44100 and at 48000 Hz, and checks
 * how it routes audio, resamples and handles a lost server. The JackDevice fixture starts the
 * server at the test's rate for each test and skips the test when jackd cannot start. It then
 * makes the settings folder private, builds a MainComponent and pumps messages until startup is
 * complete; TearDown destroys the component before the server. Each test first waits for the
 * device to run. It then either plays the imported seed tracks and compares engine frames with the
 * frames FrameCounter sees, or stops the server and watches the play state and the status text.
 */
#include "tovanel/AppSettings.h"
#include "tovanel/EmbeddedResources.h"
#include "tovanel/MainComponent.h"

#include "support/AppTestSupport.h"
#include "support/Processes.h"

#include <gtest/gtest.h>

#include <csignal>

namespace tovanel
{
namespace
{
// A const char* would not be read as UTF-8, so the Chinese literals go through fromUTF8 before
// they are compared with the component's texts.
juce::String zh(const char* text)
{
    return juce::String::fromUTF8(text);
}

// Counts the frames the device asks for, beside the program's own callback.
struct FrameCounter : juce::AudioIODeviceCallback
{
    // Atomic because the audio thread adds to it while the test thread reads it; the tests take
    // differences between two reads, never the absolute value.
    std::atomic<std::int64_t> frames{0};
    void audioDeviceIOCallbackWithContext(const float* const*, int, float* const*, int, int numSamples,
                                          const juce::AudioIODeviceCallbackContext&) override
    {
        // Only the block length counts; the input and output channel data are left untouched.
        frames += numSamples;
    }
    void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}
};

// The main component over a private dummy JACK server at the given rate, with the seed tracks in
// the library.
class JackDevice : public testing::TestWithParam<int>
{
  protected:
    void SetUp() override
    {
        // The server runs at the test's rate parameter, and the device the component opens later
        // reports that rate.
        jack = std::make_unique<apptest::PrivateJackServer>(GetParam());
        if (!jack->isRunning())
            GTEST_SKIP() << "jackd could not be started";
        AppSettings::makeFolderPrivate();
        settings.setStorageParameters(AppSettings::options());
        // An empty string and 0 as the last two arguments; the fixture waits up to 5 s for
        // startup, and a timeout fails the test before its body runs.
        component = std::make_unique<MainComponent>(settings, juce::String(), 0);
        ASSERT_TRUE(apptest::pumpMessagesUntil([&] { return component->isStartupComplete(); }, 5000));
    }
    void TearDown() override
    {
        // The component goes first, so its device is closed while the server it talks to still
        // exists.
        component.reset();
        jack.reset();
    }

    void importSeed()
    {
        const juce::File seed = apptest::seedAudioFolder();
        ASSERT_TRUE(seed.isDirectory());
        int size = 0;
        // size is filled in by the lookup, and the bytes are read with that length rather than up
        // to a terminator.
        const char* data = findEmbeddedResource("seed_features_json", size);
        ASSERT_EQ(component->getEngineAdapter().importSeedFeatures(juce::String::fromUTF8(data, size), seed),
                  2);
        // The import must yield exactly two tracks; stopAndRebuild then builds the player over
        // them before any play.
        component->getEngineAdapter().stopAndRebuild();
    }

    apptest::ScopedHome home{"jack"};
    std::unique_ptr<apptest::PrivateJackServer> jack;
    juce::ApplicationProperties settings;
    std::unique_ptr<MainComponent> component;
};

TEST_P(JackDevice, RoutesThroughTheResamplerOnlyAwayFrom44100)
{
    // On a busy machine the first open may fail; the 2 s retry opens it then.
    ASSERT_TRUE(apptest::pumpMessagesUntil([&] { return component->isAudioDeviceRunning(); }, 15000));
    juce::AudioIODevice* device = component->getDeviceManager().getCurrentAudioDevice();
    EXPECT_EQ(component->getDeviceManager().getCurrentAudioDeviceType(), "JACK");
    // The device takes the server's rate, so at 48000 the component itself must adapt rather than
    // ask for 44100.
    EXPECT_EQ(device->getCurrentSampleRate(), GetParam());
    if (GetParam() == 44100)
    {
        EXPECT_FALSE(component->isResampling());
        // At 44100 the engine adapter is routed straight to the device, with nothing between.
        EXPECT_EQ(component->getRoutedSource(), &component->getEngineAdapter());
    }
    else
    {
        EXPECT_TRUE(component->isResampling());
        // Engine rate over device rate: at 48000 this is 44100 / 48000 = 0.91875.
        EXPECT_DOUBLE_EQ(component->getResamplingRatio(), 44100.0 / GetParam());
    }

    // Play and compare the engine frames taken with the device frames asked for: the ratio is the
    // resampling ratio (1 at 44.1 kHz), whatever the speed of the machine.
    importSeed();
    // Added beside the component's own callback, so it is handed the same blocks the component
    // renders.
    FrameCounter counter;
    component->getDeviceManager().addAudioCallback(&counter);
    component->getEngineAdapter().play();
    // More than a second of engine audio must be buffered first, so that the measured stretch does
    // not begin while the buffer is still filling.
    ASSERT_TRUE(apptest::pumpMessagesUntil(
        [&] { return component->getEngineAdapter().bufferedFrames() > 44100; }, 60000));
    // Baselines are taken together after buffering, so only the frames of the measured stretch
    // count.
    const int underrunsBefore = component->getEngineAdapter().underruns.load();
    const std::int64_t engineStart = component->getEngineAdapter().framesPlayed.load();
    const std::int64_t deviceStart = counter.frames.load();
    ASSERT_TRUE(apptest::pumpMessagesUntil(
        [&] { return counter.frames.load() - deviceStart >= 2 * GetParam(); }, 60000));
    const double engineFrames =
        static_cast<double>(component->getEngineAdapter().framesPlayed.load() - engineStart);
    const double deviceFrames = static_cast<double>(counter.frames.load() - deviceStart);
    const double expectedRatio = GetParam() == 44100 ? 1.0 : 44100.0 / GetParam();
    // Absolute tolerance: at 48000 the ratio must fall between 0.90875 and 0.92875.
    EXPECT_NEAR(engineFrames / deviceFrames, expectedRatio, 0.01);
    // Engine frames per device second; at 48000 with the expected ratio this prints 44100.
    std::cout << "[figure] device " << GetParam()
              << " Hz: " << juce::roundToInt(engineFrames * GetParam() / deviceFrames)
              << " engine frames per device second\n";
    // A matching ratio reached with underruns would not count, so the count must not have moved.
    EXPECT_EQ(component->getEngineAdapter().underruns.load(), underrunsBefore);
    // Removed before the counter goes out of scope at the end of the test.
    component->getDeviceManager().removeAudioCallback(&counter);
}

TEST_P(JackDevice, ServerLostWhilePlayingStopsThenReturningOnlyRestoresTheRoute)
{
    // On a busy machine the first open may fail; the 2 s retry opens it then.
    ASSERT_TRUE(apptest::pumpMessagesUntil([&] { return component->isAudioDeviceRunning(); }, 15000));
    importSeed();
    // The device runs and the tracks are imported, so togglePlay starts playback at once.
    component->togglePlay();
    ASSERT_TRUE(component->getEngineAdapter().playing.load());
    EXPECT_EQ(component->getPlayButtonText(), zh("暂停"));

    // SIGKILL ends the server without a clean shutdown; the millisecond counter then measures how
    // long the component takes to notice.
    jack->stop(SIGKILL);
    const juce::uint32 lost = juce::Time::getMillisecondCounter();
    ASSERT_TRUE(
        apptest::pumpMessagesUntil([&] { return !component->getEngineAdapter().playing.load(); }, 10000));
    std::cout << "[figure] loss noticed after " << juce::Time::getMillisecondCounter() - lost << " ms\n";
    EXPECT_EQ(component->getPlayButtonText(), zh("播放"));
    // After the loss the status explains that playback paused and waits for the user.
    EXPECT_EQ(component->getStatusText(), zh("音频中断，已自动暂停（点播放恢复，不自动抢播）"));

    // The restart brings the server back at the same rate.
    ASSERT_TRUE(jack->restart());
    ASSERT_TRUE(apptest::pumpMessagesUntil([&] { return component->isAudioDeviceRunning(); }, 15000));
    // A further 1.2 s of messages gives a late automatic resume time to show itself; playback must
    // still be off.
    apptest::pumpMessages(1200);
    EXPECT_FALSE(component->getEngineAdapter().playing.load());
    EXPECT_EQ(component->getPlayButtonText(), zh("播放"));
    // The route is rebuilt for the restarted server: resampling again only at 48000.
    EXPECT_EQ(component->isResampling(), GetParam() != 44100);

    // The user resumes by pressing play.
    component->togglePlay();
    EXPECT_TRUE(component->getEngineAdapter().playing.load());
}

TEST_P(JackDevice, LossWhilePausedChangesNothing)
{
    // On a busy machine the first open may fail; the 2 s retry opens it then.
    ASSERT_TRUE(apptest::pumpMessagesUntil([&] { return component->isAudioDeviceRunning(); }, 15000));
    // One tick settles the status text while paused, so the text read next is the one to compare
    // against.
    component->tick();
    const juce::String before = component->getStatusText();
    // SIGTERM this time, an orderly stop; 1.5 s of messages then gives the component time to
    // react.
    jack->stop(SIGTERM);
    apptest::pumpMessages(1500);
    EXPECT_EQ(component->getPlayButtonText(), zh("播放"));
    EXPECT_NE(component->getStatusText(), zh("音频中断，已自动暂停（点播放恢复，不自动抢播）"));
    // Nothing was playing, so the status text must not change at all.
    EXPECT_EQ(component->getStatusText(), before);
}

// The test names take the rate as their suffix, for example 48000.
INSTANTIATE_TEST_SUITE_P(Rates, JackDevice, testing::Values(44100, 48000),
                         [](const testing::TestParamInfo<int>& info) { return std::to_string(info.param); });
} // namespace
} // namespace tovanel
