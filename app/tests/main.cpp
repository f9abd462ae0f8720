#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

namespace
{
juce::JUCEApplicationBase* noApplication()
{
    return nullptr;
}
} // namespace

// JUCE's message system is started once for the whole run; tests that need a window check for a
// display themselves.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Makes JUCE set up X11 as it does for the program (thread support, and an error handler that
    // ignores the errors a bare Xvfb without a window manager answers some requests with; Xlib's
    // default handler would end the process). No application object is ever created.
    juce::JUCEApplicationBase::createInstance = &noApplication;
    juce::ScopedJuceInitialiser_GUI juceSystem;
    return RUN_ALL_TESTS();
}
