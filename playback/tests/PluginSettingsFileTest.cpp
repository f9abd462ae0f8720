// What the host's save does to the settings file on disk.

#include "tovanel/PluginHost.h"

#include "PluginTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tovanel;
using namespace tovanel::testsupport;

namespace
{
using SettingsFileFixture = PluginHostTestBase;

/** Inode and modification time: a save replaces the file with a new one. */
std::pair<ino_t, long long> identityOf(const juce::File& file)
{
    struct stat info;
    if (::stat(file.getFullPathName().toRawUTF8(), &info) != 0)
        return {0, 0};
    return {info.st_ino, static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec};
}
} // namespace

TEST_F(SettingsFileFixture, SavingAnUnchangedHostLeavesTheFileAloneAndAChangeIsWritten)
{
    juce::String error;
    host->scanPluginFile(testSynthBundle(), error); // a known instrument: never mounted
    mount(testGainBundle(), 0.75f);
    mount(home.linkToTestGain("Second"), 2.0f, -0.5f);
    host->setSlotBypassed(1, true);
    restart(); // saved, then read back by a new host as a new run would

    const auto before = identityOf(home.settingsPath());
    const auto text = home.settingsPath().loadFileAsString();
    ASSERT_NE(before.first, 0u);
    ASSERT_TRUE(text.contains("plugins/knownPluginsXml") && text.contains("TestSynth")) << text;
    host->saveToSettings();
    EXPECT_FALSE(settings->needsToBeSaved());
    EXPECT_EQ(identityOf(home.settingsPath()), before);
    EXPECT_EQ(home.settingsPath().loadFileAsString(), text);

    host->setSlotBypassed(1, false);
    host->saveToSettings();
    EXPECT_NE(identityOf(home.settingsPath()), before);
    EXPECT_FALSE(home.openSettings()->getValue("plugins/chain").contains("\"bypassed\": true"));
}
