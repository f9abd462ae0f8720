#include "HeadlessDisplay.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace tovanel::testsupport
{
// PluginCrashTest.cpp: the earlier run that the crash-marker tests start as a child process.
int runPluginChild();
void keepTestPluginBinariesLoaded();
} // namespace tovanel::testsupport

// JUCE's message system is started once for the whole run; only the plug-in editor tests open
// windows (on the display of $DISPLAY), and no audio device is opened.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    tovanel::test::prepareDisplayForJuceWindows();
    juce::ScopedJuceInitialiser_GUI juceSystem;
    if (std::getenv("TOVANEL_PLUGIN_CHILD") != nullptr)
        return tovanel::testsupport::runPluginChild();
    tovanel::testsupport::keepTestPluginBinariesLoaded();
    return RUN_ALL_TESTS();
}
