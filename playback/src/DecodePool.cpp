/*
 * Decodes a list of files on a pool of worker threads and hands the results to the caller strictly
 * in list order. Under one mutex, each worker claims the next index, but only while that index
 * stays within a window of twice the worker count past the results already taken. This bounds how
 * much decoded audio waits to be handed over. The calling thread waits for each index in turn and
 * passes it to take. It stops when take returns false or the stop flag is set, then tells the
 * workers to end and joins them.
 */
#include "tovanel/DecodePool.h"

#include "tovanel/AudioDecoding.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tovanel
{
int decodeThreadCount()
{
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency can return 0 when the count is unknown; the clamp turns that into one
    // thread and caps larger machines at eight.
    return static_cast<int>(std::clamp(cores, 1u, 8u));
}

void decodeInOrder(juce::AudioFormatManager& formats, const std::vector<juce::File>& files, int threads,
                   const std::function<bool(std::size_t, DecodedFile&&)>& take, const std::atomic<bool>* stop)
{
    const std::size_t count = files.size();
    if (count == 0)
        return;
    const auto workers = static_cast<std::size_t>(std::max(1, threads));
    const std::size_t window = 2 * workers;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<DecodedFile>> results(count);
    std::size_t nextToStart = 0;
    std::size_t taken = 0; // results handed to take so far
    bool ending = false;

    const auto stopped = [stop] { return stop != nullptr && stop->load(); };
    const auto work = [&]
    {
        for (;;)
        {
            std::size_t index = 0;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock,
                             [&] { return ending || nextToStart >= count || nextToStart < taken + window; });
                if (ending || nextToStart >= count)
                    return;
                index = nextToStart++;
            }
            DecodedFile result;
            // After a stop the file is not decoded, but a result is still stored at its index.
            if (!stopped())
            {
                std::vector<float> samples;
                result.ok = decodeToStereo44k(formats, files[index], samples, result.seconds, result.error);
                result.samples = std::move(samples);
            }
            std::lock_guard<std::mutex> lock(mutex);
            results[index] = std::move(result);
            changed.notify_all();
        }
    };

    std::vector<std::thread> pool;
    pool.reserve(std::min(workers, count));
    for (std::size_t i = 0; i < std::min(workers, count); ++i)
        pool.emplace_back(work);

    for (std::size_t i = 0; i < count; ++i)
    {
        std::optional<DecodedFile> result;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Woken by each finished decode; the timeout only lets a stop be noticed.
            while (!results[i].has_value() && !stopped())
                changed.wait_for(lock, std::chrono::milliseconds(20));
            // Reached only on a stop; results not yet taken are dropped with the vector.
            if (!results[i].has_value())
                break;
            result = std::move(results[i]);
            results[i].reset();
            taken = i + 1;
            changed.notify_all();
        }
        if (stopped() || !take(i, std::move(*result)))
            break;
    }

    {
        std::lock_guard<std::mutex> lock(mutex);
        ending = true;
        changed.notify_all();
    }
    for (std::thread& t : pool)
        t.join();
}
} // namespace tovanel
