// The program's real main window under Xvfb, with a real audio device from a private dummy JACK
// server: the seed tracks and a third track imported, played, mixed and skipped, each page shown in turn and
// the TestGain plug-in mounted from our own build. Every step is clicked through the window's own mouse
// input, and each page is kept as a PNG screenshot in the test-output folder for a person to look at.

#include "tovanel/AppSettings.h"
#include "tovanel/MainComponent.h"
#include "tovanel/MainLayout.h"
#include "tovanel/QuarnLookAndFeel.h"
#include "tovanel/TovanelApplication.h"

#include "support/AppTestSupport.h"
#include "support/Processes.h"

#include <gtest/gtest.h>

namespace tovanel
{
namespace
{
juce::String zh(const char* text)
{
    return juce::String::fromUTF8(text);
}

juce::File testGainBundle()
{
    return juce::File(TOVANEL_TESTGAIN_VST3);
}

class RealWindow : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (!apptest::haveDisplay())
            GTEST_SKIP() << "no display";
        jack = std::make_unique<apptest::PrivateJackServer>(44100);
        if (!jack->isRunning())
            GTEST_SKIP() << "jackd could not be started";

        // The seed button looks for the two tracks in the user's music folder.
        const juce::File seed = apptest::seedAudioFolder();
        ASSERT_TRUE(seed.isDirectory());
        const juce::File music = juce::File::getSpecialLocation(juce::File::userMusicDirectory);
        ASSERT_TRUE(music.createDirectory());
        for (const auto& file : seed.findChildFiles(juce::File::findFiles, false, "*.mp3"))
            ASSERT_TRUE(file.copyFileTo(music.getChildFile(file.getFileName())));

        juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
        juce::Typeface::clearTypefaceCache();
        AppSettings::makeFolderPrivate();
        settings.setStorageParameters(AppSettings::options());
        content = new MainComponent(settings, {}, 0);
        window = std::make_unique<TovanelApplication::MainWindow>("Tovanel", content);
        ASSERT_TRUE(apptest::pumpMessagesUntil([&] { return window->isShowing(); }, 5000));
        ASSERT_TRUE(apptest::pumpMessagesUntil([&] { return content->isStartupComplete(); }, 10000));
        // On a busy machine the first open may fail; the retry opens it then.
        ASSERT_TRUE(apptest::pumpMessagesUntil([&] { return content->isAudioDeviceRunning(); }, 15000));
    }

    void TearDown() override
    {
        window.reset();
        settings.closeFiles();
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        juce::Typeface::clearTypefaceCache();
        jack.reset();
    }

    /** A left click at the centre of a widget, through the window's mouse input as the X server
        delivers it. */
    void click(juce::Component& widget) { click(widget, widget.getLocalBounds().getCentre()); }

    /** The same at a point of the widget. */
    void click(juce::Component& widget, juce::Point<int> point)
    {
        ASSERT_TRUE(widget.isShowing()) << widget.getName();
        auto* peer = window->getPeer();
        ASSERT_NE(peer, nullptr);
        const auto at = window->getLocalPoint(&widget, point).toFloat();
        const auto now = juce::Time::currentTimeMillis() + 1000 * clicks++;
        using Source = juce::MouseInputSource;
        peer->handleMouseEvent(Source::InputSourceType::mouse, at, juce::ModifierKeys::leftButtonModifier,
                               Source::defaultPressure, Source::defaultOrientation, now);
        peer->handleMouseEvent(Source::InputSourceType::mouse, at, juce::ModifierKeys(),
                               Source::defaultPressure, Source::defaultOrientation, now + 40);
        // Away, so the next click is a fresh one and no button stays highlighted in the screenshots.
        peer->handleMouseEvent(Source::InputSourceType::mouse, {1.0f, 1.0f}, juce::ModifierKeys(),
                               Source::defaultPressure, Source::defaultOrientation, now + 400);
    }

    /** The top bar's button with this text. */
    juce::Button& topBarButton(const char* text)
    {
        for (auto* child : content->getChildren())
            if (auto* b = dynamic_cast<juce::Button*>(child); b != nullptr && b->getButtonText() == zh(text))
                return *b;
        ADD_FAILURE() << "no top-bar button " << text;
        return *static_cast<juce::Button*>(nullptr);
    }

    int trackCount()
    {
        const auto lock = content->getEngineAdapter().lockTracks();
        return static_cast<int>(content->getEngineAdapter().tracks.size());
    }

    /** Lets the window paint what changed, then saves it. */
    void screenshot(const char* name)
    {
        apptest::pumpMessages(200);
        const juce::File png =
            apptest::savePng(window->createComponentSnapshot(window->getLocalBounds()), name);
        EXPECT_TRUE(png.existsAsFile()) << name;
    }

    apptest::ScopedHome home{"real-window"};
    std::unique_ptr<apptest::PrivateJackServer> jack;
    QuarnLookAndFeel lookAndFeel;
    juce::ApplicationProperties settings;
    MainComponent* content = nullptr;
    std::unique_ptr<TovanelApplication::MainWindow> window;
    int clicks = 0;
};

TEST_F(RealWindow, SeedPlaySkipMixNowAndEveryPage)
{
    ASSERT_EQ(content->getDeviceManager().getCurrentAudioDeviceType(), "JACK");
    ASSERT_EQ(content->getWidth(), 1100);
    ASSERT_EQ(content->getHeight(), 780);
    screenshot("real-window-0-empty.png");

    // The seed tracks, by the queue's button.
    QueueComponent& queue = content->getQueuePanel();
    click(queue.importSeedButton);
    ASSERT_TRUE(apptest::pumpMessagesUntil([&] { return trackCount() == 2; }, 30000))
        << content->getStatusText();
    ASSERT_TRUE(apptest::pumpMessagesUntil([&] { return queue.getNumRows() == 2; }, 5000));
    ASSERT_TRUE(apptest::pumpMessagesUntil(
        [&] { return content->getStatusText().startsWith(zh("种子已导入：2")); }, 30000))
        << content->getStatusText();

    // A third track by the import the add button runs (the file dialog itself is not driven): a copy
    // of a seed file under a name of its own.
    const juce::File third = home.folder().getChildFile("third.mp3");
    ASSERT_TRUE(apptest::seedAudioFolder().getChildFile("tovanel_seed_126.mp3").copyFileTo(third));
    int imported = -1;
    content->importFiles({third}, [&](int n) { imported = n; });
    ASSERT_TRUE(apptest::pumpMessagesUntil([&] { return imported >= 0; }, 30000));
    ASSERT_EQ(imported, 1) << content->getStatusText();
    ASSERT_EQ(trackCount(), 3);
    // The engine is rebuilt with the three tracks (in the background where the import leaves it).
    EngineAdapter& adapter = content->getEngineAdapter();
    ASSERT_TRUE(apptest::pumpMessagesUntil([&] { return adapter.pollStatus().queueLen == 3; }, 30000));

    // AutoDJ on (through the settings page's toggle), so the queue never runs out below.
    SettingsComponent& settingsPage = content->getSettingsPanel();
    ASSERT_TRUE(settingsPage.isShowing());
    click(settingsPage.autoDJToggle);
    ASSERT_TRUE(settingsPage.autoDJToggle.getToggleState());

    // Play: the device takes frames from the engine and the button says so.
    juce::Button& play = topBarButton(u8"播放");
    click(play);
    ASSERT_TRUE(apptest::pumpMessagesUntil([&] { return adapter.framesPlayed.load() > 44100 / 2; }, 30000))
        << content->getStatusText();
    EXPECT_EQ(content->getPlayButtonText(), zh(u8"暂停"));
    WaveformComponent& wave = content->getCurrentDeck().waveform;
    ASSERT_TRUE(apptest::pumpMessagesUntil([&] { return wave.getTotalLength() > 1.0; }, 30000));
    ASSERT_TRUE(apptest::pumpMessagesUntil(
        [&] { return content->getNextDeck().waveform.getTotalLength() > 1.0; }, 30000));
    // The timer moves the progress line once the device has played a little.
    apptest::pumpMessages(300);
    screenshot("real-window-1-queue-playing.png");

    // Mix now: a transition from the first seed track into the second starts at once (the engine
    // cuts at the next beat it still holds); the status shows it as the current track.
    const EngineStatus before = adapter.pollStatus();
    ASSERT_EQ(before.queuePos, 0);
    ASSERT_EQ(before.transitionsRendered, 0);
    click(topBarButton(u8"现在混入"));
    ASSERT_TRUE(apptest::pumpMessagesUntil([&] { return adapter.pollStatus().queuePos == 1; }, 30000));
    EngineStatus mixed = adapter.pollStatus();
    EXPECT_EQ(mixed.current, before.next);
    EXPECT_EQ(mixed.next, "third");
    EXPECT_GE(mixed.transitionsRendered, 1);
    EXPECT_FALSE(mixed.lastTransition.empty());

    // Skip: straight on to the third track.
    click(topBarButton(u8"切歌"));
    ASSERT_TRUE(apptest::pumpMessagesUntil([&] { return adapter.pollStatus().current == "third"; }, 30000))
        << adapter.pollStatus().current;
    EXPECT_EQ(adapter.pollStatus().queuePos, 2);
    EXPECT_TRUE(adapter.playing.load());

    // The three pages, each by its top-bar button.
    click(topBarButton(u8"混音设置"));
    ASSERT_TRUE(settingsPage.isShowing());
    screenshot("real-window-2-settings.png");

    click(topBarButton(u8"帐号"));
    AccountComponent& account = content->getAccountPanel();
    ASSERT_TRUE(account.isShowing());
    EXPECT_FALSE(settingsPage.isShowing());
    screenshot("real-window-3-account.png");

    click(topBarButton(u8"效果"));
    PluginPanel& effects = content->getPluginPanel();
    ASSERT_TRUE(effects.isShowing());
    EXPECT_FALSE(account.isShowing());
    // The folder dialog's answer: the folder of our own TestGain bundle.
    effects.scanChosenFolder(testGainBundle().getParentDirectory());
    ASSERT_EQ(effects.available.size(), 1);
    click(effects.pluginList, effects.pluginList.getRowPosition(0, true).getCentre());
    ASSERT_EQ(effects.pluginList.getSelectedRow(), 0);
    click(effects.mountButton);
    ASSERT_TRUE(apptest::pumpMessagesUntil([&] { return effects.getRows().size() == 1; }, 30000));
    EXPECT_EQ(effects.getRows()[0]->nameLabel.getText(), "TestGain");
    EXPECT_EQ(content->getPluginHost().slots.size(), 1u);
    EXPECT_EQ(content->getPluginHost().numActive.load(), 1);
    // Still playing through the chain.
    const auto framesBefore = adapter.framesPlayed.load();
    ASSERT_TRUE(apptest::pumpMessagesUntil(
        [&] { return adapter.framesPlayed.load() > framesBefore + 44100 / 4; }, 30000));
    screenshot("real-window-4-effects.png");

    // The smallest window: the settings page scrolls instead of losing its last rows.
    window->setSize(MainLayout::minimumWidth, MainLayout::minimumHeight);
    ASSERT_TRUE(
        apptest::pumpMessagesUntil([&] { return content->getHeight() == MainLayout::minimumHeight; }, 5000));
    click(topBarButton(u8"混音设置"));
    ASSERT_TRUE(apptest::holdKeyboardFocus(
        settingsPage.downbeatSlider,
        [&]
        {
            auto* view = settingsPage.findParentComponentOfClass<juce::Viewport>();
            return view != nullptr && view->getViewArea().contains(settingsPage.downbeatSlider.getBounds());
        },
        5000));
    screenshot("real-window-5-smallest.png");

    click(play);
    ASSERT_TRUE(apptest::pumpMessagesUntil([&] { return !adapter.playing.load(); }, 10000));
    EXPECT_EQ(content->getPlayButtonText(), zh(u8"播放"));
}
} // namespace
} // namespace tovanel
