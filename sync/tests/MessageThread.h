#pragma once

#include <juce_events/juce_events.h>

#include <chrono>
#include <functional>
#include <future>

namespace tovanel::testsupport
{
/** Runs the function on the message thread and waits for it. */
inline void onMessageThread(const std::function<void()>& fn)
{
    std::promise<void> done;
    juce::MessageManager::callAsync(
        [&]
        {
            fn();
            done.set_value();
        });
    done.get_future().wait();
}

/** Waits until the message thread has handled everything posted before this call. */
inline void drainMessageThread()
{
    onMessageThread([] {});
}
} // namespace tovanel::testsupport
