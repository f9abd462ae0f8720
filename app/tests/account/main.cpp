#include "HeadlessDisplay.h"

#include "tovanel/SyncClient.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

// The account page and the cloud sync run on the message thread, as in the program: the tests run
// on it and turn the message loop while they wait for answers. Page tests open real windows on the
// display the test run provides (Xvfb).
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
