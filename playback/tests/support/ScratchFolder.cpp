#include "ScratchFolder.h"

namespace tovanel::testsupport
{
ScratchFolder::ScratchFolder(const juce::String& name)
{
    const auto base = juce::SystemStats::getEnvironmentVariable("TOVANEL_TEST_OUTPUT", {});
    const auto parent =
        base.isNotEmpty() ? juce::File(base) : juce::File::getSpecialLocation(juce::File::tempDirectory);
    // Tests run in parallel processes: a unique id keeps their folders apart.
    root = parent.getChildFile("playback-" + name + "-" + juce::Uuid().toDashedString());
    root.createDirectory();
}

ScratchFolder::~ScratchFolder()
{
    if (juce::SystemStats::getEnvironmentVariable("TOVANEL_KEEP_TEST_FILES", {}).isEmpty())
        root.deleteRecursively();
}
} // namespace tovanel::testsupport
