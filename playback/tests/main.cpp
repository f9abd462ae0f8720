#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

// JUCE's message system is started once for the whole run; no window or audio device is opened.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    juce::ScopedJuceInitialiser_GUI juceSystem;
    return RUN_ALL_TESTS();
}
