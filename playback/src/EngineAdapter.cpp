#include "tovanel/EngineAdapter.h"

#include "sarvel/json.h"
#include "sarvel/shared_track.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

namespace tovanel
{
using namespace std::chrono_literals;

EngineAdapter::EngineAdapter(juce::AudioFormatManager& formats) : formatManager(formats)
{
    rubberBandEngineVersion();
}

EngineAdapter::~EngineAdapter()
{
    stopRenderThread();
    std::lock_guard<std::mutex> lock(engineMutex);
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

void EngineAdapter::rebuildEngine(bool resetPosition)
{
    std::lock_guard<std::mutex> engineLock(engineMutex);
    // Holding the engine mutex on the message thread, no other thread can change the list (the
    // continuation swaps it under this mutex), so it is read here without the tracks lock.
    sarvel_destroy(engine.exchange(nullptr));
    sarvel_engine* instance = sarvel_create(rubberBandKind);

    for (std::size_t i = 0; i < tracks.size(); ++i)
    {
        if (!tracks[i].samples.empty() || tracks[i].missing)
            continue;
        std::vector<float> decoded;
        double seconds = 0.0;
        juce::String error;
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile(
            juce::String::fromUTF8(tracks[i].path.c_str()));
        const bool ok = !tracks[i].path.empty() && decodeToStereo44k(file, decoded, seconds, error);
        std::lock_guard<std::mutex> tracksLock(tracksMutex);
        if (ok)
        {
            tracks[i].samples = std::move(decoded);
            tracks[i].durationSec = seconds;
        }
        else
            tracks[i].missing = true;
        ++tracksVersion;
    }

    std::vector<int> indices(tracks.size());
    std::vector<int> order;
    for (std::size_t i = 0; i < tracks.size(); ++i)
    {
        indices[i] = tracks[i].engineIndex; // records that are not handed over keep theirs
        if (!tracks[i].isPlayable())
            continue;
        indices[i] = handOver(instance, tracks[i], tracks[i].samples);
        if (indices[i] >= 0)
            order.push_back(indices[i]);
    }
    {
        std::lock_guard<std::mutex> tracksLock(tracksMutex);
        for (std::size_t i = 0; i < tracks.size(); ++i)
            tracks[i].engineIndex = indices[i];
        ++tracksVersion;
    }

    if (!order.empty())
        sarvel_set_queue(instance, order.data(), static_cast<int>(order.size()));
    queueLength.store(static_cast<int>(order.size()));
    if (resetPosition)
        ring.reset();
    framesPlayed.store(0);
    currentQueuePos.store(-1);
    engine.store(instance, std::memory_order_release);
}

void EngineAdapter::stopAndRebuild()
{
    stopRenderThread();
    rebuildEngine(true);
}

void EngineAdapter::play()
{
    if (!hasEngine())
    {
        stopRenderThread();
        rebuildEngine(true);
    }
    if (queueLength.load() == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(engineMutex);
        sarvel_start(engine.load());
    }

    std::lock_guard<std::mutex> transport(transportMutex);
    playing.exchange(true);
    finished.exchange(false);
    if (running.load())
        return;
    // running is cleared only under this lock, by a stop (which joined the thread) or by the thread
    // itself on its way out: a thread still joinable here has ended or is ending by itself.
    if (renderThread.joinable())
        renderThread.join();
    running.store(true);
    renderThread = std::thread([this] { renderLoop(); });
}

void EngineAdapter::stopRenderThread()
{
    {
        std::lock_guard<std::mutex> transport(transportMutex);
        playing.exchange(false);
        finished.exchange(false);
        running.exchange(false);
    }
    if (renderThread.joinable() && renderThread.get_id() != std::this_thread::get_id())
        renderThread.join();
}

//==================================================================================================
// The render thread

void EngineAdapter::renderLoop()
{
    std::vector<float> block(2 * static_cast<std::size_t>(renderBlockFrames));

    // A skip or mix-now: the engine jumps, and the ring is refilled from the new render position.
    const auto jump = [this, &block](int (*command)(sarvel_engine*))
    {
        std::lock_guard<std::mutex> lock(engineMutex);
        sarvel_engine* instance = engine.load();
        command(instance);
        std::fill(block.begin(), block.end(), 0.0f);
        const int n = sarvel_render(instance, block.data(), renderBlockFrames);
        jumpRefill(block.data(), std::max(n, 0));
    };

    while (running.load())
    {
        if (!playing.load())
        {
            std::this_thread::sleep_for(20ms);
            continue;
        }
        if (skipRequested.exchange(false))
        {
            jump(sarvel_skip);
            continue;
        }
        if (mixNowRequested.exchange(false))
        {
            jump(sarvel_mix_now);
            continue;
        }
        if (ring.available() > ringFrames - renderBlockFrames)
        {
            std::this_thread::sleep_for(10ms);
            continue;
        }

        int n = 0;
        {
            std::lock_guard<std::mutex> lock(engineMutex);
            n = sarvel_render(engine.load(), block.data(), renderBlockFrames);
        }
        if (n > 0)
            writeToRing(block.data(), n);
        if (n == renderBlockFrames)
            continue;

        // A short or failed pull: the queue has ended.
        if (autoDJEnabled.load() && continueWithBestNext())
            continue;
        endOfQueue();
        return;
    }
}

void EngineAdapter::writeToRing(const float* frames, int count)
{
    int done = ring.write(frames, count);
    while (done < count && running.load())
    {
        std::this_thread::sleep_for(5ms);
        done += ring.write(frames + 2 * done, count - done);
    }
}

void EngineAdapter::jumpRefill(const float* frames, int count)
{
    const std::uint64_t mark = ring.reset();
    fadeStartFrame.store(mark, std::memory_order_release);
    fadeRemaining.store(fadeLength.load());

    // After a reset the ring takes fewer frames only while a read that began before it is still
    // copying, which ends within one block's copy: retry briefly until everything is in.
    int done = 0;
    for (int attempt = 0; done < count && attempt < 100000; ++attempt)
    {
        const int n = ring.write(frames + 2 * done, count - done);
        done += n;
        if (n == 0)
            std::this_thread::sleep_for(20us);
    }
}

void EngineAdapter::endOfQueue()
{
    std::lock_guard<std::mutex> transport(transportMutex);
    if (!running.load())
        return; // stopped meanwhile: the stop has set the state already
    finished.exchange(true);
    playing.exchange(false);
    running.exchange(false);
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
    // The plug-in chain is prepared here (rate, block size or 512) once the plug-in host exists.
}

void EngineAdapter::releaseResources()
{
    compressor.reset();
    // The plug-in chain is released here once the plug-in host exists.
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
        left[i] = scratch[2 * static_cast<std::size_t>(i)] * gain;
        if (right != nullptr)
            right[i] = scratch[2 * static_cast<std::size_t>(i) + 1] * gain;
    }
    if (remaining >= 0)
        fadeRemaining.store(remaining);

    // The plug-in chain processes the two channels of the region here once the plug-in host exists.

    if (compressorReady.load())
    {
        // The compressor keeps state for two channels only; further channels hold silence.
        for (int ch = 0; ch < std::min(channels, 2); ++ch)
        {
            float* samples = buffer.getWritePointer(ch, block.startSample);
            for (int i = 0; i < n; ++i)
                samples[i] = compressor.processSample(ch, samples[i]);
        }
    }
}
} // namespace tovanel
