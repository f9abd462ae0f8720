#include "HeadlessDisplay.h"

#include "tovanel/SyncClient.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

// JUCE's message system is started once for the whole run; tests that need a window check for a
// display themselves.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    tovanel::test::prepareDisplayForJuceWindows();
    juce::ScopedJuceInitialiser_GUI juceSystem;
    const int result = RUN_ALL_TESTS();
    // No request thread may post once JUCE is going.
    tovanel::SyncClient::closeAllRequests();
    return result;
}
