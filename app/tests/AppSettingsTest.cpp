#include "tovanel/AppSettings.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include "support/AppTestSupport.h"

#include <gtest/gtest.h>

namespace tovanel
{
namespace
{
// JUCE's settings file parses every value that looks like XML again when it saves, recursing once per
// level of nesting: a value nested far too deep for that goes before it can end a save (and the
// program) in a stack overflow; the other values, the known-plugin list among them, stay.
TEST(AppSettings, ValuesTooDeepForTheSettingsFileAreDropped)
{
    apptest::ScopedHome home{"appsettings"};
    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.millisecondsBeforeSaving = -1;
    juce::PropertiesFile settings(home.folder().getChildFile("Tovanel.settings"), options);

    constexpr int depth = 100000;
    settings.setValue("sync/nickname", juce::String::repeatedString("<a>", depth) +
                                           juce::String::repeatedString("</a>", depth));
    settings.setValue("mix/preBeats", 9);
    juce::KnownPluginList known;
    juce::PluginDescription type;
    type.name = "Gain";
    type.fileOrIdentifier = "/usr/lib/vst3/Gain.vst3";
    type.pluginFormatName = "VST3";
    known.addType(type);
    const auto knownXml = known.createXml()->toString();
    settings.setValue("plugins/knownPluginsXml", knownXml);

    AppSettings::dropUnreadableValues(settings);
    EXPECT_FALSE(settings.containsKey("sync/nickname"));
    EXPECT_EQ(settings.getValue("mix/preBeats"), "9");
    EXPECT_EQ(settings.getValue("plugins/knownPluginsXml"), knownXml);
    EXPECT_TRUE(settings.saveIfNeeded());
}
} // namespace
} // namespace tovanel
