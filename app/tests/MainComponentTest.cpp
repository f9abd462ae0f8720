/*
 * Tests MainComponent against a scratch home folder and a fresh ApplicationProperties. Each test
 * builds the component, waits on the message loop for start-up, then drives it through public
 * calls such as togglePlay, tick, importSeed and applyMixSettings. It then checks the status text,
 * the engine adapter's state and the files left on disk. Seed tracks are copied into the home
 * before the component is created. Waits use pumpMessagesUntil with a timeout, so a slow start-up
 * or import fails an assertion instead of hanging.
 */
#include "tovanel/MainComponent.h"
#include "tovanel/AppSettings.h"

#include "support/AppTestSupport.h"

#include <gtest/gtest.h>

namespace tovanel
{
namespace
{
// The expected texts are UTF-8 literals, so they are decoded explicitly with fromUTF8 rather than
// through the narrow-char constructor.
juce::String zh(const char* text)
{
    return juce::String::fromUTF8(text);
}

// A main component on a scratch profile (no audio device unless a test starts one).
class MainComponentFixture : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The folder is prepared first and the properties are pointed at AppSettings::options()
        // after it.
        AppSettings::makeFolderPrivate();
        settings.setStorageParameters(AppSettings::options());
    }
    // The component is reset inside TearDown, so its orderly shutdown, which writes the library
    // file, runs while the scratch home and settings still exist.
    void TearDown() override { component.reset(); }

    void create()
    {
        // ASSERT inside a helper returns only from the helper, so a test that calls create keeps
        // running even after a failed start.
        component = std::make_unique<MainComponent>(settings, juce::String(), 0);
        // Start-up completes asynchronously; messages are pumped for up to 5000 ms before failing.
        ASSERT_TRUE(apptest::pumpMessagesUntil([&] { return component->isStartupComplete(); }, 5000));
    }
    // With both set to false only the 126 track is copied, which gives the one-track import case.
    void copySeedInto(const juce::File& folder, bool both = true)
    {
        const juce::File seed = apptest::seedAudioFolder();
        ASSERT_TRUE(seed.isDirectory()) << "the seed tool did not write the seed tracks";
        folder.createDirectory();
        ASSERT_TRUE(seed.getChildFile("tovanel_seed_126.mp3")
                        .copyFileTo(folder.getChildFile("tovanel_seed_126.mp3")));
        if (both)
        {
            ASSERT_TRUE(seed.getChildFile("tovanel_seed_125.mp3")
                            .copyFileTo(folder.getChildFile("tovanel_seed_125.mp3")));
        }
    }

    // The seed button's import, waited for (running the message loop) until its message is up.
    void importSeedAndWait()
    {
        bool finished = false;
        // The flag is captured by reference, so the wait below must finish before this function
        // returns; 60 s covers the import of both tracks.
        component->importSeed([&finished] { finished = true; });
        ASSERT_TRUE(apptest::pumpMessagesUntil([&] { return finished; }, 60000));
    }

    // Declared first, so it is destroyed last, after the settings and component that use it.
    apptest::ScopedHome home{"main"};
    juce::ApplicationProperties settings;
    std::unique_ptr<MainComponent> component;
};

TEST_F(MainComponentFixture, PlayWithAnEmptyQueueSaysSoAndStaysStopped)
{
    create();
    component->togglePlay();
    EXPECT_EQ(component->getStatusText(), zh("队列是空的：先点“添加歌曲”或“导入种子”"));
    EXPECT_EQ(component->getPlayButtonText(), zh("播放"));
    // The message stays up for a few seconds, not just until the next tick.
    component->tick();
    EXPECT_EQ(component->getStatusText(), zh("队列是空的：先点“添加歌曲”或“导入种子”"));
}

TEST_F(MainComponentFixture, WithoutADeviceTheAdapterIsTheSourceAndTheMessageSaysSo)
{
    if (juce::SystemStats::getEnvironmentVariable("JACK_DEFAULT_SERVER", {}).isNotEmpty())
        GTEST_SKIP() << "a JACK server is named for this process";
    // The component is built without create(), so the status is read straight after construction
    // without waiting for start-up.
    component = std::make_unique<MainComponent>(settings, juce::String(), 0);
    if (component->isAudioDeviceRunning())
        GTEST_SKIP() << "this machine has an audio device";
    EXPECT_EQ(component->getStatusText(),
              zh("无音频输出设备（静默模式：界面与混音照常验证，有设备后自动恢复）"));
    EXPECT_EQ(component->getRoutedSource(), &component->getEngineAdapter());
}

TEST_F(MainComponentFixture, SeedImportFromTheMusicFolderSavesAndRebuilds)
{
    copySeedInto(home.folder().getChildFile("Music"));
    create();
    importSeedAndWait();
    EXPECT_EQ(component->getStatusText(), zh("种子已导入：2 首（126.00/6A、125.00/6A）"));
    EXPECT_TRUE(component->getEngineAdapter().hasEngine());
    const juce::var saved = juce::JSON::parse(EngineAdapter::libraryFile());
    ASSERT_TRUE(saved.isArray());
    EXPECT_EQ(saved.size(), 2);
    {
        // The tracks are read only while the lock object lives; the braces release it before
        // togglePlay runs.
        auto lock = component->getEngineAdapter().lockTracks();
        ASSERT_EQ(component->getEngineAdapter().tracks.size(), 2u);
        EXPECT_TRUE(component->getEngineAdapter().tracks[0].measured);
    }
    // Play now starts the seed mix; the button follows the adapter.
    component->togglePlay();
    // Whether the first toggle actually plays depends on the adapter, so the expected label
    // follows its playing flag instead of being fixed.
    EXPECT_EQ(component->getPlayButtonText(),
              component->getEngineAdapter().playing.load() ? zh("暂停") : zh("播放"));
    component->togglePlay();
    EXPECT_EQ(component->getPlayButtonText(), zh("播放"));
}

TEST_F(MainComponentFixture, SeedImportThatFindsOneTrackIsNotShownAsSuccess)
{
    copySeedInto(home.folder().getChildFile("workspace/user/files"), false);
    create();
    importSeedAndWait();
    // Only the start of the text is fixed; the full status is printed if the check fails.
    EXPECT_TRUE(component->getStatusText().startsWith(zh("种子只导入了 1 首"))) << component->getStatusText();
}

TEST_F(MainComponentFixture, SeedImportWithoutTheFilesFails)
{
    create();
    importSeedAndWait();
    EXPECT_EQ(component->getStatusText(), zh("种子导入失败：在音乐文件夹里没找到两首测试歌"));
    // A failed import leaves no library file behind.
    EXPECT_FALSE(EngineAdapter::libraryFile().existsAsFile());
}

TEST_F(MainComponentFixture, UnreadableLibraryIsMovedAsideNotOverwritten)
{
    const juce::File library = EngineAdapter::libraryFile();
    ASSERT_TRUE(library.replaceWithText("{ this is not a library"));
    create();
    // Start-up moves the unreadable file aside under a library.unreadable-*.json name with its
    // bytes unchanged, and names it in the info text.
    EXPECT_FALSE(library.existsAsFile());
    const juce::Array<juce::File> aside = library.getParentDirectory().findChildFiles(
        juce::File::findFiles, false, "library.unreadable-*.json");
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(aside[0].loadFileAsString(), "{ this is not a library");
    EXPECT_TRUE(component->getInfoText().contains(aside[0].getFileName()));
    component.reset(); // the orderly end writes a fresh, empty library
    EXPECT_TRUE(juce::JSON::parse(library).isArray());
    // The aside copy survives the shutdown write untouched.
    EXPECT_EQ(aside[0].loadFileAsString(), "{ this is not a library");
}

TEST_F(MainComponentFixture, MixSettingsLoadIntoTheAdapterAndSaveAtOnce)
{
    settings.getUserSettings()->setValue("mix/preBeats", 8);
    settings.getUserSettings()->setValue("mix/autoDJ", 1);
    create();
    EXPECT_EQ(component->getEngineAdapter().mixSettings.preBeats, 8);
    EXPECT_TRUE(component->getEngineAdapter().mixSettings.autoDJ);
    // pitchLock was never stored, so its true value comes from the defaults.
    EXPECT_TRUE(component->getEngineAdapter().mixSettings.pitchLock);

    // A default MixSettings with only transitionType changed replaces every field, so preBeats and
    // autoDJ fall back to 6 and 0 on disk.
    MixSettings changed;
    changed.transitionType = "echo";
    component->applyMixSettings(changed);
    EXPECT_EQ(component->getEngineAdapter().mixSettings.transitionType, "echo");
    EXPECT_FALSE(settings.getUserSettings()->needsToBeSaved());
    // A fresh PropertiesFile on the same options shows that the values were written at once, not
    // at shutdown.
    juce::PropertiesFile onDisk(AppSettings::options());
    EXPECT_EQ(onDisk.getValue("mix/transitionType"), "echo");
    EXPECT_EQ(onDisk.getValue("mix/preBeats"), "6");
    EXPECT_EQ(onDisk.getValue("mix/autoDJ"), "0");
}
} // namespace
} // namespace tovanel
