#include "MessageThread.h"

#include "tovanel/SyncClient.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <thread>

// The main thread runs JUCE's message loop, as in the program, so results really arrive on the
// message thread; the tests run on a thread of their own and hand work to the loop.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    juce::ScopedJuceInitialiser_GUI juceSystem;
    int result = 1;
    std::thread tests(
        [&result]
        {
            result = RUN_ALL_TESTS();
            juce::MessageManager::callAsync([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
        });
    juce::MessageManager::getInstance()->runDispatchLoop();
    tests.join();
    // No request thread may post once JUCE is going.
    tovanel::SyncClient::closeAllRequests();
    return result;
}
