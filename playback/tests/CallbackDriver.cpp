#include "CallbackDriver.h"

#include "RealTimeCounters.h"

#include <chrono>

namespace tovanel::testsupport
{
CallbackDriver::CallbackDriver(EngineAdapter& adapterToDrive, Options optionsToUse)
    : adapter(adapterToDrive), options(std::move(optionsToUse))
{
    // Room for 150 seconds of two interleaved floats per frame at 44100 frames per second, so
    // push_back under the mutex rarely reallocates during a test.
    recorded.reserve(2 * 44100 * 150);
    // Started last, after recorded is reserved, because run pushes into it straight away.
    thread = std::thread([this] { run(); });
}

CallbackDriver::~CallbackDriver()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex so the Hold wait in run cannot miss it between its check and its
        // sleep.
        quit = true;
    }
    changed.notify_all();
    thread.join();
}

void CallbackDriver::setMode(Mode mode)
{
    std::unique_lock<std::mutex> lock(mutex);
    requested = mode;
    // Ticket handshake: run copies requestCount into ackCount at the top of a loop pass, between
    // blocks. Going from 2 to 3 requests means this waits until ackCount reaches 3.
    const auto ticket = ++requestCount;
    changed.notify_all();
    changed.wait(lock, [this, ticket] { return ackCount >= ticket; });
}

void CallbackDriver::setAllowance(std::int64_t frames)
{
    allowance.store(frames);
}

bool CallbackDriver::waitUntilAllowanceUsed(double timeoutSeconds)
{
    const int smallest = *std::min_element(options.blockSizes.begin(), options.blockSizes.end());
    return waitFor(
        [this, smallest]
        {
            const auto a = allowance.load();
            // Done once what is left cannot pay for even the smallest block; with sizes {256,
            // 512}, 200 left counts as used. The unlimited -1 never does.
            return a >= 0 && a < smallest;
        },
        timeoutSeconds);
}

std::int64_t CallbackDriver::framesRecorded() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<std::int64_t>(recorded.size() / 2);
}

std::vector<float> CallbackDriver::output() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return recorded;
}

void CallbackDriver::run()
{
    // prepareToPlay and every getNextAudioBlock run on this thread, as they would on a device
    // thread.
    juce::AudioSource& callee = options.source != nullptr ? *options.source : adapter;
    if (options.prepareRate > 0.0)
        callee.prepareToPlay(options.blockSizes.front(), options.prepareRate);

    int largest = 0;
    std::size_t turn = 0;
    // Starts at one sample and grows only at a new largest block size, the same calls that are
    // left out of the allocation counts.
    juce::AudioBuffer<float> buffer(options.channels, 1);
    Mode mode = Mode::Hold;
    auto nextDeadline = std::chrono::steady_clock::now();

    for (;;)
    {
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (mode == Mode::Hold)
                changed.wait(lock, [this] { return quit || ackCount < requestCount; });
            if (quit)
                return;
            if (ackCount < requestCount)
            {
                mode = requested;
                ackCount = requestCount;
                changed.notify_all();
                // Restarting the deadline stops Paced from firing a burst of blocks to catch up on
                // time spent in another mode.
                nextDeadline = std::chrono::steady_clock::now();
                // Loops back so a switch to Hold goes straight to sleep before any block is
                // played.
                continue;
            }
        }

        // Sizes are used in turn: {256, 512} gives 256, 512, 256 and so on.
        const int n = options.blockSizes[turn % options.blockSizes.size()];
        if (mode == Mode::WhenReady)
        {
            const auto granted = allowance.load();
            const int waiting = adapter.bufferedFrames();
            // A full block must be buffered, except once the queue has finished, when any
            // remainder is played.
            const bool ready = waiting >= n || (adapter.finished.load() && waiting > 0);
            if (!ready || (granted >= 0 && granted < n))
            {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            // A limited allowance is paid per block, and -1 stays unlimited.
            if (granted >= 0)
                allowance.fetch_sub(n);
        }
        else
        {
            // For example, 512 frames at 44100 and speed 2 give about 5.8 ms.
            const auto period = std::chrono::duration<double>(n / options.deviceRate / options.speed);
            // The deadline builds on the previous one rather than on now, so late wake-ups do not
            // make the pace drift.
            nextDeadline += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
            std::this_thread::sleep_until(nextDeadline);
        }
        ++turn;

        if (buffer.getNumSamples() < n)
            buffer.setSize(options.channels, n);
        const long allocationsBefore = realtimecounters::allocations();
        const long mallocsBefore = realtimecounters::mallocs();
        const long locksBefore = realtimecounters::locks();
        const long recursiveLocksBefore = realtimecounters::recursiveLocks();
        callee.getNextAudioBlock(juce::AudioSourceChannelInfo(&buffer, 0, n));
        const long allocated = realtimecounters::allocations() - allocationsBefore;
        const long malloced = realtimecounters::mallocs() - mallocsBefore;
        locks.fetch_add(realtimecounters::locks() - locksBefore);
        recursiveLocks.fetch_add(realtimecounters::recursiveLocks() - recursiveLocksBefore);
        // Lock counts always accumulate, but a call that meets a new largest size may allocate, so
        // its allocations are dropped.
        if (n > largest)
            largest = n;
        else
        {
            allocations.fetch_add(allocated);
            mallocs.fetch_add(malloced);
        }
        calls.fetch_add(1);

        std::lock_guard<std::mutex> lock(mutex);
        const float* left = buffer.getReadPointer(0);
        const float* right = options.channels > 1 ? buffer.getReadPointer(1) : nullptr;
        for (int i = 0; i < n; ++i)
        {
            recorded.push_back(left[i]);
            // A mono buffer records 0 for the right channel, so every frame keeps two floats.
            recorded.push_back(right != nullptr ? right[i] : 0.0f);
        }
    }
}
} // namespace tovanel::testsupport
