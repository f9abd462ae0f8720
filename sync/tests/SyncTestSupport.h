#pragma once

#include "tovanel/SyncClient.h"

#include "MessageThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace tovanel::testsupport
{
/** A client made and destroyed on the message thread, whose operations are called there. */
class ClientOnMessageThread
{
  public:
    explicit ClientOnMessageThread(const std::string& baseUrl,
                                   int timeoutMs = SyncClient::defaultConnectionTimeoutMs)
    {
        onMessageThread([&] { client = std::make_unique<SyncClient>(juce::String(baseUrl), timeoutMs); });
    }
    ~ClientOnMessageThread() { destroy(); }

    void destroy()
    {
        onMessageThread([&] { client.reset(); });
    }

    /** Starts the operation on the message thread and waits for its result, which must come on the
        message thread. */
    SyncResult call(const std::function<void(SyncClient&, SyncCallback)>& operation)
    {
        auto promise = std::make_shared<std::promise<SyncResult>>();
        auto future = promise->get_future();
        onMessageThread(
            [&]
            {
                operation(*client,
                          [promise](SyncResult r)
                          {
                              EXPECT_TRUE(juce::MessageManager::getInstance()->isThisTheMessageThread());
                              promise->set_value(std::move(r));
                          });
            });
        if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
        {
            ADD_FAILURE() << "no result";
            return {};
        }
        return future.get();
    }

    /** Reads or writes the client on the message thread. */
    void with(const std::function<void(SyncClient&)>& fn)
    {
        onMessageThread([&] { fn(*client); });
    }

    std::unique_ptr<SyncClient> client;
};

/** Waits until every request thread has ended, then until the message thread has delivered what
    they posted. */
inline void waitForWorkers()
{
    for (int i = 0; i < 12000 && SyncClient::workersRunning() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(SyncClient::workersRunning(), 0);
    drainMessageThread();
}
} // namespace tovanel::testsupport
