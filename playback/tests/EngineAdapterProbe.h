#pragma once

#include "tovanel/EngineAdapter.h"

#include <future>
#include <memory>

namespace tovanel
{
/** The tests' look at the adapter's private state. */
class EngineAdapterProbe
{
  public:
    static std::mutex& engineMutex(EngineAdapter& adapter) { return adapter.engineMutex; }
    static bool running(const EngineAdapter& adapter) { return adapter.running.load(); }
    /** Stream index of the ring frame where the latest jump's material begins. */
    static std::uint64_t jumpMark(const EngineAdapter& adapter) { return adapter.fadeStartFrame.load(); }
    static bool hasRenderThread(const EngineAdapter& adapter) { return adapter.renderThread.joinable(); }
    static StereoFrameFifo& ring(EngineAdapter& adapter) { return adapter.ring; }
    /** A pause does not wait for the render thread's engine call in progress; this waits until every
        paused render thread has ended, so the engine is free. */
    static void waitForPausedRenderThreads(EngineAdapter& adapter)
    {
        std::lock_guard<std::mutex> transport(adapter.transportMutex);
        adapter.joinEndedRenderThreads(true);
    }
    /** Holds the background job thread, as a long decode would, for as long as the returned gate
        lives (or until it is opened): work posted meanwhile waits behind it. Open it before the
        adapter goes. */
    class JobGate
    {
      public:
        explicit JobGate(EngineAdapter& adapter)
        {
            std::shared_future<void> opened = gate.get_future().share();
            adapter.backgroundJobs.fetch_add(1);
            adapter.post([opened] { opened.wait(); });
        }
        ~JobGate() { open(); }
        void open()
        {
            if (!isOpen)
                gate.set_value();
            isOpen = true;
        }

      private:
        std::promise<void> gate;
        bool isOpen = false;
    };
    static std::unique_ptr<JobGate> holdJobThread(EngineAdapter& adapter)
    {
        return std::make_unique<JobGate>(adapter);
    }
    /** How many instances started playing before their whole list was decoded. */
    static int earlyStarts(const EngineAdapter& adapter) { return adapter.earlyStarts.load(); }
    /** The AutoDJ flag as the render thread reads it. */
    static bool autoDJForRenderThread(const EngineAdapter& adapter) { return adapter.autoDJEnabled.load(); }
};
} // namespace tovanel
