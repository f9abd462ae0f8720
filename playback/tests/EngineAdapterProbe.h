#pragma once

#include "tovanel/EngineAdapter.h"

namespace tovanel
{
/** The tests' look at the adapter's private state. */
class EngineAdapterProbe
{
  public:
    static std::mutex& engineMutex(EngineAdapter& adapter) { return adapter.engineMutex; }
    static bool running(const EngineAdapter& adapter) { return adapter.running.load(); }
    static bool hasRenderThread(const EngineAdapter& adapter) { return adapter.renderThread.joinable(); }
    /** The AutoDJ flag as the render thread reads it. */
    static bool autoDJForRenderThread(const EngineAdapter& adapter) { return adapter.autoDJEnabled.load(); }
};
} // namespace tovanel
