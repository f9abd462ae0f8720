#include "tovanel/EngineAdapter.h"

#include "tovanel/DecodePool.h"
#include "tovanel/PluginHost.h"

#include "sarvel/json.h"
#include "sarvel/shared_track.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

namespace tovanel
{
using namespace std::chrono_literals;

namespace
{
// The device and the output compressor only ever see finite samples.
inline float finiteOrSilence(float x)
{
    return std::isfinite(x) ? x : 0.0f;
}
} // namespace

EngineAdapter::EngineAdapter(juce::AudioFormatManager& formats) : formatManager(formats)
{
    rubberBandEngineVersion();
}

EngineAdapter::~EngineAdapter()
{
    lifeToken.reset();
    shuttingDown.store(true);
    {
        std::lock_guard<std::mutex> lock(jobMutex);
        jobsClosing = true;
        jobs.clear();
    }
    jobWake.notify_all();
    if (jobThread.joinable())
        jobThread.join();
    stopRenderThread();
    {
        std::lock_guard<std::mutex> transport(transportMutex);
        joinEndedRenderThreads(true);
    }
    std::lock_guard<std::mutex> lock(engineMutex);
    destroyRetiredEngines();
    sarvel_destroy(engine.exchange(nullptr));
}

int EngineAdapter::rubberBandEngineVersion()
{
    static const int version = sarvel_rubberband_engine_version();
    return version;
}

void EngineAdapter::setMixSettings(const MixSettings& settings)
{
    mixSettings = settings;
    autoDJEnabled.store(settings.autoDJ);
}

int EngineAdapter::bufferedFrames() const
{
    return ring.available();
}

void EngineAdapter::requestSkip()
{
    skipRequested.exchange(true);
}

void EngineAdapter::requestMixNow()
{
    mixNowRequested.exchange(true);
}

//==================================================================================================
// Engine life cycle

int EngineAdapter::handOver(sarvel_engine* instance, const TrackRecord& record,
                            const sarvel::SampleBuffer& samples)
{
    // The instance shares the record's buffer: a track's audio is held once, however many
    // instances play it.
    const std::string analysisJson = sarvel::writeJson(sarvel::analysisToJson(record.analysis), -1);
    const sarvel::BeatGrid grid = sarvel::effectiveGrid(record.analysis);
    return sarvel::addSharedTrack(instance, record.title.c_str(), samples, grid.bpm, grid.firstBeatSec,
                                  analysisJson.c_str(), record.mixInBeat);
}

bool EngineAdapter::needsDecoding() const
{
    const auto lock = lockTracks();
    return std::any_of(tracks.begin(), tracks.end(),
                       [](const TrackRecord& r) { return r.samples.empty() && !r.missing; });
}

void EngineAdapter::rebuildEngine(bool resetPosition)
{
    if (needsDecoding() || buildJobs.load() > 0)
    {
        // Decoding takes long: the job thread decodes on the pool and swaps the instance in after
        // (and after any earlier build, so builds land in the order they were asked for).
        postBuild(resetPosition);
        return;
    }
    buildAndSwap(resetPosition);
}

void EngineAdapter::buildAndSwap(bool resetPosition)
{
    // The new instance is nobody else's yet, so building it needs no engine mutex; the hand-over
    // shares each track's buffer, so holding the tracks lock meanwhile is short.
    sarvel_engine* instance = sarvel_create(rubberBandKind);
    {
        std::lock_guard<std::mutex> tracksLock(tracksMutex);
        std::vector<int> order;
        for (TrackRecord& record : tracks)
        {
            if (record.samples.empty() && !record.missing)
                continue; // added while a build decoded: the next build takes it
            if (!record.isPlayable())
                continue; // keeps its engine index
            record.engineIndex = handOver(instance, record, record.samples);
            if (record.engineIndex >= 0)
                order.push_back(record.engineIndex);
        }
        ++tracksVersion;
        if (!order.empty())
            sarvel_set_queue(instance, order.data(), static_cast<int>(order.size()));
        std::lock_guard<std::mutex> swap(swapMutex);
        swapIn(instance, static_cast<int>(order.size()), resetPosition);
    }
    destroyRetiredEnginesIfFree();
}

void EngineAdapter::swapIn(sarvel_engine* instance, int queued, bool resetPosition)
{
    sarvel_engine* old = engine.exchange(instance, std::memory_order_acq_rel);
    if (old != nullptr)
        retiredEngines.push_back(old);
    queueLength.store(queued);
    if (resetPosition)
        ring.reset();
    framesPlayed.store(0);
    currentQueuePos.store(-1);
}

void EngineAdapter::destroyRetiredEngines()
{
    std::vector<sarvel_engine*> doomed;
    {
        std::lock_guard<std::mutex> swap(swapMutex);
        doomed.swap(retiredEngines);
    }
    for (sarvel_engine* instance : doomed)
        sarvel_destroy(instance);
}

void EngineAdapter::destroyRetiredEnginesIfFree()
{
    std::unique_lock<std::mutex> lock(engineMutex, std::try_to_lock);
    if (lock.owns_lock())
        destroyRetiredEngines();
}

namespace
{
// Tracks an early start waits for: the instance's next transition is planned from the track after
// the one it brings in, so it renders only while two tracks follow the one playing.
constexpr int earlyStartTracks = 3;
} // namespace

void EngineAdapter::decodeAndBuild(bool resetPosition)
{
    // Only a build that starts afresh may start early; a play may also come while it decodes.
    EarlyStart early;
    early.abandoned = !resetPosition;
    const auto advance = [this, &early]
    {
        if (!early.abandoned && advanceEarlyStart(early))
        {
            preparing.store(false);
            startPlayback();
        }
    };

    // A list changed while decoding (a reload) may bring new undecoded records: a few more rounds.
    for (int round = 0; round < 3 && !shuttingDown.load(); ++round)
    {
        std::vector<std::string> paths;
        {
            const auto lock = lockTracks();
            for (const TrackRecord& r : tracks)
                if (r.samples.empty() && !r.missing)
                    paths.push_back(r.path);
        }
        if (paths.empty())
            break;
        std::vector<juce::File> files;
        for (const std::string& path : paths)
            files.push_back(localFile(path));

        decodeInOrder(
            formatManager, files, decodeThreadCount(),
            [this, &paths, &advance](std::size_t i, DecodedFile&& result)
            {
                {
                    // Decoded in list order: the first record of that path still waiting takes it.
                    std::lock_guard<std::mutex> lock(tracksMutex);
                    const auto record =
                        std::find_if(tracks.begin(), tracks.end(),
                                     [&](const TrackRecord& r)
                                     { return r.path == paths[i] && r.samples.empty() && !r.missing; });
                    if (record == tracks.end())
                        return true;
                    if (result.ok && !paths[i].empty())
                    {
                        record->samples = std::move(result.samples);
                        record->durationSec = result.seconds;
                    }
                    else
                        record->missing = true;
                    ++tracksVersion;
                }
                advance();
                return true;
            },
            &shuttingDown);
    }
    const bool lastBuild = buildJobs.fetch_sub(1) == 1;
    if (shuttingDown.load())
    {
        growingEngine.store(nullptr);
        return;
    }
    // An early instance that took in the whole list is what a build would make: it plays on.
    advance();
    const bool grownWhole = early.instance != nullptr && !early.abandoned && early.whole;
    growingEngine.store(nullptr);
    if (!grownWhole)
        buildAndSwap(resetPosition);
    // The list changed under an early instance that is playing: the full build plays in its place.
    if (early.instance != nullptr && !grownWhole && playing.load())
        startPlayback();
    if (lastBuild && playWhenBuilt.exchange(false))
    {
        preparing.store(false);
        startPlayback();
    }
}

bool EngineAdapter::advanceEarlyStart(EarlyStart& early)
{
    std::lock_guard<std::mutex> engineLock(engineMutex);
    std::lock_guard<std::mutex> tracksLock(tracksMutex);
    // An instance replaced meanwhile is not ours to touch any more (a replaced one is destroyed
    // under the engine mutex, so while it is held the check stays true). The records already looked
    // at must still be the list's first ones.
    const std::size_t seen = early.paths.size();
    bool same = tracks.size() >= seen && (early.instance == nullptr || engine.load() == early.instance);
    for (std::size_t i = 0; same && i < seen; ++i)
        same = tracks[i].path == early.paths[i];
    if (!same)
    {
        early.abandoned = true;
        return false;
    }

    // How far the list is ready: up to its first record still waiting for its decoding.
    std::size_t ready = seen;
    int playable = static_cast<int>(early.order.size());
    while (ready < tracks.size() && !(tracks[ready].samples.empty() && !tracks[ready].missing))
    {
        if (tracks[ready].isPlayable())
            ++playable;
        ++ready;
    }
    early.whole = ready == tracks.size();

    bool built = false;
    if (early.instance == nullptr)
    {
        if (playable < earlyStartTracks && !early.whole)
            return false;
        if (playable == 0)
        {
            early.abandoned = true; // nothing to play: the build at the end decides
            return false;
        }
        if (!playWhenBuilt.exchange(false))
            return false; // nobody waits (yet): a play may still come while the rest decodes
        early.instance = sarvel_create(rubberBandKind);
        built = true;
    }
    if (ready == seen && !built)
        return false;

    // The same hand-over, in the same order, as a build of the whole list (buildAndSwap).
    for (std::size_t i = seen; i < ready; ++i)
    {
        TrackRecord& record = tracks[i];
        early.paths.push_back(record.path);
        if (!record.isPlayable())
            continue; // keeps its engine index
        record.engineIndex = handOver(early.instance, record, record.samples);
        if (record.engineIndex >= 0)
            early.order.push_back(record.engineIndex);
    }
    ++tracksVersion;
    const int queued = static_cast<int>(early.order.size());
    if (queued > 0)
        sarvel_set_queue(early.instance, early.order.data(), queued);
    growingQueued.store(queued);

    std::lock_guard<std::mutex> swap(swapMutex);
    if (built)
    {
        earlyStarts.fetch_add(1);
        growingEngine.store(early.instance);
        swapIn(early.instance, queued, true);
    }
    else if (engine.load() == early.instance)
        queueLength.store(queued);
    return built;
}

void EngineAdapter::stopAndRebuild()
{
    stopRenderThread();
    rebuildEngine(true);
}

void EngineAdapter::play()
{
    {
        std::lock_guard<std::mutex> transport(transportMutex);
        joinEndedRenderThreads(false);
    }
    if (buildJobs.load() > 0 || (!hasEngine() && needsDecoding()))
    {
        // Decoding first: playback starts when the instance is in (what plays first is decoded
        // first); the poll sees `preparing` meanwhile.
        preparing.store(true);
        playWhenBuilt.store(true);
        if (buildJobs.load() == 0)
        {
            stopRenderThread(); // the instance is new: nothing to resume
            preparing.store(true);
            playWhenBuilt.store(true);
            postBuild(true);
        }
        return;
    }
    if (!hasEngine())
    {
        stopRenderThread();
        buildAndSwap(true);
    }
    startPlayback();
}

void EngineAdapter::startPlayback()
{
    if (queueLength.load() == 0)
        return;
    std::lock_guard<std::mutex> transport(transportMutex);
    // The render thread starts the instance (only the first start of an instance acts; later ones
    // resume) under the engine mutex, so this never waits for a render in progress.
    startRequested.store(true);
    playing.exchange(true);
    finished.exchange(false);
    if (running.load())
        return;
    retireRenderThread();
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> swap(swapMutex);
        generation = renderGeneration.fetch_add(1) + 1;
    }
    running.store(true);
    renderThreadEnded = std::make_shared<std::atomic<bool>>(false);
    renderThread = std::thread(
        [this, generation, ended = renderThreadEnded]
        {
            renderLoop(generation);
            ended->store(true);
        });
}

void EngineAdapter::stopRenderThread()
{
    std::lock_guard<std::mutex> transport(transportMutex);
    playWhenBuilt.store(false);
    preparing.store(false);
    playing.exchange(false);
    finished.exchange(false);
    running.exchange(false);
    {
        // From here on no render thread of the earlier start writes to the ring.
        std::lock_guard<std::mutex> swap(swapMutex);
        renderGeneration.fetch_add(1);
    }
    retireRenderThread();
    joinEndedRenderThreads(false);
}

void EngineAdapter::retireRenderThread()
{
    if (!renderThread.joinable())
        return;
    if (renderThread.get_id() == std::this_thread::get_id())
    {
        renderThread.detach(); // ends right after this call; it joins nobody
        return;
    }
    endingThreads.push_back({std::move(renderThread), std::move(renderThreadEnded)});
}

void EngineAdapter::joinEndedRenderThreads(bool all)
{
    for (auto it = endingThreads.begin(); it != endingThreads.end();)
    {
        if (all || it->ended->load())
        {
            it->thread.join();
            it = endingThreads.erase(it);
        }
        else
            ++it;
    }
}

//==================================================================================================
// The render thread

void EngineAdapter::renderLoop(std::uint64_t generation)
{
    std::vector<float> block(2 * static_cast<std::size_t>(renderBlockFrames));
    // After a jump the ring holds only the first block of the new material; a further jump waits
    // until the ring holds this much again, so the output never runs dry while it renders.
    constexpr int jumpCushion = 3 * 44100;
    bool cushioning = false;

    while (isCurrent(generation))
    {
        if (!playing.load())
        {
            std::this_thread::sleep_for(20ms);
            continue;
        }
        std::unique_lock<std::mutex> engineLock(engineMutex);
        if (!isCurrent(generation))
            break;
        destroyRetiredEngines();
        sarvel_engine* instance = engine.load();
        if (startRequested.exchange(false))
            sarvel_start(instance);
        // An early-started instance whose queue still grows renders (or jumps) only while two
        // tracks follow the one playing: its next transition is planned from the second. The ring
        // plays on meanwhile; the rest of the list is decoded long before it runs dry.
        if (instance == growingEngine.load() && sarvel::queuePosition(instance) + 2 >= growingQueued.load())
        {
            engineLock.unlock();
            std::this_thread::sleep_for(5ms);
            continue;
        }

        const bool jumpWaiting = skipRequested.load() || mixNowRequested.load();
        if (jumpWaiting && !(cushioning && ring.available() < jumpCushion))
        {
            int (*command)(sarvel_engine*) = skipRequested.exchange(false) ? sarvel_skip : nullptr;
            if (command == nullptr && mixNowRequested.exchange(false))
                command = sarvel_mix_now;
            if (command != nullptr)
            {
                // The engine's answer is not consulted: either way the ring is refilled.
                command(instance);
                std::fill(block.begin(), block.end(), 0.0f);
                const int n = sarvel_render(instance, block.data(), renderBlockFrames);
                deliver(instance, block.data(), std::max(n, 0), true);
                cushioning = true;
            }
            continue;
        }
        if (ring.available() > ringFrames - renderBlockFrames)
        {
            engineLock.unlock();
            std::this_thread::sleep_for(10ms);
            continue;
        }

        const int n = sarvel_render(instance, block.data(), renderBlockFrames);
        if (n > 0)
            deliver(instance, block.data(), n, false);
        engineLock.unlock();
        if (cushioning && (ring.available() >= jumpCushion || n < renderBlockFrames))
            cushioning = false;
        if (n == renderBlockFrames)
            continue;

        // A short or failed pull: the queue has ended.
        if (!isCurrent(generation))
            break;
        if (autoDJEnabled.load() && continueWithBestNext(generation))
            continue;
        endOfQueue(generation);
        return;
    }
}

void EngineAdapter::deliver(sarvel_engine* instance, const float* frames, int count, bool jump)
{
    std::lock_guard<std::mutex> swap(swapMutex);
    deliverLocked(instance, frames, count, jump);
}

void EngineAdapter::deliverLocked(sarvel_engine* instance, const float* frames, int count, bool jump)
{
    if (engine.load() != instance)
        return; // replaced meanwhile: a rebuild decided what the ring holds
    // A pause during the call does not drop its frames: the engine has moved past them, so they
    // wait in the ring for the resume like every frame rendered before the pause. Only the render
    // thread of the latest start goes on to another call, so the ring keeps one writer at a time
    // (and this lock orders a finishing thread's last write before the next thread's first).
    if (jump)
        jumpRefill(frames, count);
    else
        writeAll(frames, count);
}

void EngineAdapter::writeAll(const float* frames, int count)
{
    // A pull only starts with room for a whole block, so everything fits; right after an emptying a
    // read that began before it may hold the freed slots for the length of one block's copy.
    int done = 0;
    for (int attempt = 0; done < count && attempt < 100000; ++attempt)
    {
        const int n = ring.write(frames + 2 * done, count - done);
        done += n;
        if (n == 0)
            std::this_thread::sleep_for(20us);
    }
}

void EngineAdapter::jumpRefill(const float* frames, int count)
{
    const std::uint64_t mark = ring.reset();
    fadeStartFrame.store(mark, std::memory_order_release);
    fadeRemaining.store(fadeLength.load());
    writeAll(frames, count);
}

void EngineAdapter::endOfQueue(std::uint64_t generation)
{
    std::lock_guard<std::mutex> transport(transportMutex);
    if (!isCurrent(generation) || !running.load())
        return; // stopped meanwhile: the stop has set the state already
    finished.exchange(true);
    playing.exchange(false);
    running.exchange(false);
}

//==================================================================================================
// Background jobs

void EngineAdapter::postBuild(bool resetPosition)
{
    buildJobs.fetch_add(1);
    backgroundJobs.fetch_add(1);
    post([this, resetPosition] { decodeAndBuild(resetPosition); });
}

void EngineAdapter::post(std::function<void()> job)
{
    std::lock_guard<std::mutex> lock(jobMutex);
    if (jobsClosing)
        return;
    jobs.push_back(std::move(job));
    if (!jobThread.joinable())
        jobThread = std::thread([this] { jobLoop(); });
    jobWake.notify_one();
}

void EngineAdapter::jobLoop()
{
    for (;;)
    {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(jobMutex);
            jobWake.wait(lock, [this] { return jobsClosing || !jobs.empty(); });
            if (jobsClosing)
                return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        job();
        backgroundJobs.fetch_sub(1);
    }
}

void EngineAdapter::onMessageThread(std::function<void()> call)
{
    {
        std::lock_guard<std::mutex> lock(finishedMutex);
        finishedWork.push_back(std::move(call));
    }
    // Delivered by the next message-loop turn or the next status poll, whichever comes first.
    std::weak_ptr<int> alive = lifeToken;
    juce::MessageManager::callAsync(
        [this, alive]
        {
            if (alive.lock() != nullptr)
                deliverFinishedWork();
        });
}

void EngineAdapter::deliverFinishedWork()
{
    std::vector<std::function<void()>> ready;
    {
        std::lock_guard<std::mutex> lock(finishedMutex);
        ready.swap(finishedWork);
    }
    for (auto& call : ready)
        call();
}

//==================================================================================================
// The audio side

void EngineAdapter::prepareToPlay(int samplesPerBlockExpected, double sampleRate)
{
    juce::ignoreUnused(samplesPerBlockExpected);
    // 8 ms rounded half away from zero: 353 frames at 44,100 Hz.
    fadeLength.store(std::max(1, static_cast<int>(std::lround(sampleRate * 8.0 / 1000.0))));

    compressor.prepare({sampleRate, static_cast<juce::uint32>(renderBlockFrames), 2});
    compressor.setThreshold(-1.0f);
    compressor.setRatio(20.0f);
    compressor.setAttack(1.0f);
    compressor.setRelease(100.0f);
    compressorReady.store(true);
    if (pluginHost != nullptr)
        pluginHost->prepareChain(sampleRate, samplesPerBlockExpected >= 1 ? samplesPerBlockExpected : 512);
}

void EngineAdapter::releaseResources()
{
    compressor.reset();
    if (pluginHost != nullptr)
        pluginHost->releaseChain();
}

void EngineAdapter::getNextAudioBlock(const juce::AudioSourceChannelInfo& block)
{
    const int n = block.numSamples;
    juce::AudioBuffer<float>& buffer = *block.buffer;
    const int channels = buffer.getNumChannels();
    for (int ch = 0; ch < channels; ++ch)
        buffer.clear(ch, block.startSample, n);
    if (n <= 0)
        return;

    // Per-thread scratch, grown only for a block larger than any before on this thread, even a silent
    // one, so that no later block allocates.
    thread_local std::vector<float> scratch;
    const auto needed = 2 * static_cast<std::size_t>(n);
    if (scratch.size() < needed)
        scratch.resize(needed);

    if (!hasEngine())
        return;
    if (!playing.load() && !(finished.load() && ring.available() > 0))
        return;

    std::fill(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(needed), 0.0f);

    std::uint64_t first = 0;
    const int got = ring.read(scratch.data(), n, first);
    if (got < n && playing.load())
        underruns.fetch_add(1);
    framesPlayed.fetch_add(n);

    // The fade-in after a jump is tied to the ring frame where the jump's material begins.
    const std::uint64_t fadeStart = fadeStartFrame.load(std::memory_order_acquire);
    const int length = fadeLength.load();
    float* left = buffer.getWritePointer(0, block.startSample);
    float* right = channels > 1 ? buffer.getWritePointer(1, block.startSample) : nullptr;
    int remaining = -1;
    for (int i = 0; i < got; ++i)
    {
        const std::uint64_t index = first + static_cast<std::uint64_t>(i);
        float gain = 1.0f;
        if (index >= fadeStart && index - fadeStart < static_cast<std::uint64_t>(length))
        {
            const int c = length - static_cast<int>(index - fadeStart);
            gain = 1.0f - static_cast<float>(c) / static_cast<float>(length);
            remaining = c - 1;
        }
        left[i] = finiteOrSilence(scratch[2 * static_cast<std::size_t>(i)] * gain);
        if (right != nullptr)
            right[i] = finiteOrSilence(scratch[2 * static_cast<std::size_t>(i) + 1] * gain);
    }
    if (remaining >= 0)
        fadeRemaining.store(remaining);

    if (pluginHost != nullptr && channels >= 2)
    {
        // A view of the region's two channels: no copy, no allocation.
        float* const regionChannels[2] = {buffer.getWritePointer(0, block.startSample),
                                          buffer.getWritePointer(1, block.startSample)};
        juce::AudioBuffer<float> region(regionChannels, 2, n);
        pluginHost->processChain(region);
    }

    if (compressorReady.load())
    {
        // The compressor keeps state for two channels only; further channels hold silence. A sample
        // that is not finite (from anything before this point) never enters its state, which would
        // keep it and silence every later block; should its output still not be finite, its state
        // starts afresh.
        for (int ch = 0; ch < std::min(channels, 2); ++ch)
        {
            float* samples = buffer.getWritePointer(ch, block.startSample);
            for (int i = 0; i < n; ++i)
            {
                const float y = compressor.processSample(ch, finiteOrSilence(samples[i]));
                if (std::isfinite(y))
                    samples[i] = y;
                else
                {
                    compressor.reset();
                    samples[i] = 0.0f;
                }
            }
        }
    }
    else
    {
        for (int ch = 0; ch < std::min(channels, 2); ++ch)
        {
            float* samples = buffer.getWritePointer(ch, block.startSample);
            for (int i = 0; i < n; ++i)
                samples[i] = finiteOrSilence(samples[i]);
        }
    }
}
} // namespace tovanel
