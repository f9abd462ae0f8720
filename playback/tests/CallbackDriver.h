#pragma once

#include "tovanel/EngineAdapter.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tovanel::testsupport
{
/** Plays the part of the audio device: a thread of its own calls the adapter's audio callback in
    blocks and records what comes out (left, right interleaved; right is 0 for one channel).

    It calls the adapter itself, or another source that plays it (the resampler of the 48 kHz route).

    Modes: Hold calls nothing; WhenReady calls a block as soon as the ring holds a full one (or, once
    the queue has ended, whatever is left), within the frames granted, so nothing underruns; Paced
    calls a block every block length (divided by the speed) whatever the ring holds, like a device.

    Around every call it counts the allocations and locks made on its thread, apart from calls whose
    block is larger than any before (the only ones allowed to allocate). */
class CallbackDriver
{
  public:
    enum class Mode
    {
        Hold,
        WhenReady,
        Paced
    };

    struct Options
    {
        std::vector<int> blockSizes{512}; // used in turn
        int channels = 2;
        double speed = 1.0;       // Paced: multiple of real time
        double prepareRate = 0.0; // above 0: prepareToPlay at this rate on the driver's thread first
        juce::AudioSource* source = nullptr; // called instead of the adapter when set (not owned)
        double deviceRate = 44100.0;         // Paced: the rate a block length is played at
    };

    CallbackDriver(EngineAdapter& adapter, Options options);
    ~CallbackDriver();

    CallbackDriver(const CallbackDriver&) = delete;
    CallbackDriver& operator=(const CallbackDriver&) = delete;

    /** Switches mode; returns once no block of the previous mode is in flight. */
    void setMode(Mode mode);
    /** WhenReady takes at most this many more frames (-1, the start value: no limit). */
    void setAllowance(std::int64_t frames);
    /** Waits until the granted frames are taken (or the timeout passes); true when they are. */
    bool waitUntilAllowanceUsed(double timeoutSeconds);

    /** Frames recorded so far. Call in Hold, or between setMode calls, for a stable answer. */
    std::int64_t framesRecorded() const;
    /** A copy of the recorded output. */
    std::vector<float> output() const;

    long callsMade() const { return calls.load(); }
    /** Allocations and locks inside the callback, outside the calls that met a new largest block. */
    long allocationsAfterWarmUp() const { return allocations.load(); }
    long locksTaken() const { return locks.load(); }
    /** The C library's malloc, calloc and realloc likewise (what JUCE's heap blocks use). */
    long mallocsAfterWarmUp() const { return mallocs.load(); }
    /** Of locksTaken: the uncontended locks of recursive mutexes (JUCE's critical sections). */
    long recursiveLocksTaken() const { return recursiveLocks.load(); }

  private:
    void run();

    EngineAdapter& adapter;
    const Options options;

    mutable std::mutex mutex;
    std::condition_variable changed;
    Mode requested = Mode::Hold;
    std::uint64_t requestCount = 0;
    std::uint64_t ackCount = 0;
    bool quit = false;

    std::atomic<std::int64_t> allowance{-1};
    std::vector<float> recorded; // under mutex
    std::atomic<long> calls{0};
    std::atomic<long> allocations{0};
    std::atomic<long> locks{0};
    std::atomic<long> mallocs{0};
    std::atomic<long> recursiveLocks{0};
    std::thread thread;
};

/** Polls the condition every millisecond until it holds or the timeout passes. */
template <typename Condition> bool waitFor(Condition condition, double timeoutSeconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
} // namespace tovanel::testsupport
