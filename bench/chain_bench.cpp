// Cost of the plug-in chain step in the audio callback: time per call of PluginHost::processChain
// (median, p99, max, and the median's share of the block's time budget) with no host, an empty chain,
// every slot bypassed, and 1, 4 and 8 TestGain slots, at 64 to 1024 frames, direct and through the
// 48 kHz resampler route (whose block lengths change on every call). The host's own cost is the chain
// time minus the plug-ins' own processing, measured by calling the hosted instances directly.
// Then the chain edited during playback: an audio thread calls processChain every block length, in
// real time, while the message thread adds a TestGain, moves it to the front and removes it again,
// 20 times; time per call while an edit is under way against steady calls, the message thread's time
// per edit, and the blocks that left the chain unprocessed (the first slot has gain 0 and the input
// is never silent, so any sound is such a block).
// Not run by CTest.

#include "tovanel/PluginHost.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace
{
struct Stats
{
    double median = 0, p99 = 0, max = 0;
};

// Times `calls` calls of work(i) after `warmUp` untimed ones; microseconds.
Stats timeCalls(int calls, int warmUp, const std::function<void(int)>& work)
{
    std::vector<double> times;
    times.reserve(static_cast<size_t>(calls));
    for (int i = 0; i < warmUp + calls; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        work(i);
        const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
        if (i >= warmUp)
            times.push_back(took.count());
    }
    std::sort(times.begin(), times.end());
    Stats s;
    s.median = times[times.size() / 2];
    s.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    s.max = times.back();
    return s;
}

// Block lengths the adapter sees for a device block of n frames: n itself, or, at 48 kHz through the
// resampler, n * 44100 / 48000 frames on average, alternating between its floor and ceiling.
std::vector<int> blockLengths(int n, bool resampled)
{
    if (!resampled)
        return {n};
    std::vector<int> lengths;
    double position = 0.0;
    for (int i = 0; i < 64; ++i)
    {
        const double next = position + n * 44100.0 / 48000.0;
        lengths.push_back(static_cast<int>(std::floor(next) - std::floor(position)));
        position = next;
    }
    return lengths;
}

Stats statsOf(std::vector<double> times)
{
    Stats s;
    if (times.empty())
        return s;
    std::sort(times.begin(), times.end());
    s.median = times[times.size() / 2];
    s.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    s.max = times.back();
    return s;
}

void setGain(juce::AudioProcessor& processor, float normalised)
{
    for (auto* parameter : processor.getParameters())
        if (parameter->getName(64) == "Gain")
            parameter->setValueNotifyingHost(normalised);
}

// The chain edited while an audio thread plays through it; see the top of the file.
void benchEdits(const juce::PluginDescription& desc)
{
    std::printf("\nchain edits during playback (device block 512, in real time; 20 x add, move, remove)\n");
    std::printf("%-8s %-6s %-8s %7s %10s %10s %10s %12s\n", "route", "slots", "blocks", "count", "median us",
                "p99 us", "max us", "unprocessed");
    for (const bool resampled : {false, true})
        for (const int slotCount : {1, 4})
        {
            constexpr int n = 512;
            const auto lengths = blockLengths(n, resampled);
            const int prepared = resampled ? static_cast<int>(std::lround(n * 44100.0 / 48000.0)) : n;
            const double deviceRate = resampled ? 48000.0 : 44100.0;

            tovanel::PluginHost host(nullptr);
            for (int s = 0; s < slotCount; ++s)
            {
                juce::String error;
                host.addPlugin(desc, error);
            }
            setGain(*host.getSlotProcessor(0), 0.0f);
            host.prepareChain(44100.0, prepared);

            std::atomic<bool> editing{false}, quit{false};
            std::vector<double> steadyTimes, editTimes;
            steadyTimes.reserve(4096);
            editTimes.reserve(4096);
            int unprocessedSteady = 0, unprocessedEditing = 0;
            std::thread audio(
                [&]
                {
                    const int largest = *std::max_element(lengths.begin(), lengths.end());
                    juce::AudioBuffer<float> buffer(2, largest);
                    auto deadline = std::chrono::steady_clock::now();
                    for (size_t i = 0; !quit.load(); ++i)
                    {
                        deadline += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(n / deviceRate));
                        std::this_thread::sleep_until(deadline);
                        const int length = lengths[i % lengths.size()];
                        float* channels[2] = {buffer.getWritePointer(0), buffer.getWritePointer(1)};
                        juce::AudioBuffer<float> block(channels, 2, length);
                        for (int ch = 0; ch < 2; ++ch)
                            juce::FloatVectorOperations::fill(channels[ch], 0.25f, length);
                        const bool during = editing.load();
                        const auto start = std::chrono::steady_clock::now();
                        host.processChain(block);
                        const std::chrono::duration<double, std::micro> took =
                            std::chrono::steady_clock::now() - start;
                        const bool edited = during || editing.load();
                        (edited ? editTimes : steadyTimes).push_back(took.count());
                        if (block.getMagnitude(0, length) > 0.0f)
                            ++(edited ? unprocessedEditing : unprocessedSteady);
                    }
                });

            std::vector<double> editMs;
            const auto timedEdit = [&](const std::function<void()>& edit)
            {
                editing.store(true);
                const auto start = std::chrono::steady_clock::now();
                edit();
                const std::chrono::duration<double, std::milli> took =
                    std::chrono::steady_clock::now() - start;
                editing.store(false);
                editMs.push_back(took.count());
                std::this_thread::sleep_for(std::chrono::milliseconds(7));
            };
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            for (int cycle = 0; cycle < 20; ++cycle)
            {
                timedEdit(
                    [&]
                    {
                        juce::String error;
                        host.addPlugin(desc, error);
                    });
                timedEdit([&] { host.moveSlot(slotCount, 0); });
                timedEdit([&] { host.removeSlot(0); });
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            quit.store(true);
            audio.join();

            const char* route = resampled ? "48 kHz" : "direct";
            struct Row
            {
                const char* name;
                const std::vector<double>& times;
                int unprocessed;
            };
            for (const Row& row : {Row{"steady", steadyTimes, unprocessedSteady},
                                   Row{"editing", editTimes, unprocessedEditing}})
            {
                const Stats st = statsOf(row.times);
                std::printf("%-8s %-6d %-8s %7zu %10.2f %10.2f %10.2f %12d\n", route, slotCount, row.name,
                            row.times.size(), st.median, st.p99, st.max, row.unprocessed);
            }
            const Stats edits = statsOf(editMs);
            std::printf("%-8s %-6d edit on the message thread: median %.2f ms, max %.2f ms\n", route,
                        slotCount, edits.median, edits.max);
        }
}

enum class Setup
{
    noHost,
    empty,
    bypassed,
    active
};
} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juceSystem;
    const juce::File bundle(TOVANEL_TESTGAIN_VST3);
    juce::PluginDescription desc;
    {
        tovanel::PluginHost scanner(nullptr);
        juce::String error;
        if (!scanner.scanPluginFile(bundle, error) ||
            !scanner.findKnownDescription(bundle.getFullPathName(), desc))
        {
            std::fprintf(stderr, "chain_bench: cannot scan %s: %s\n", bundle.getFullPathName().toRawUTF8(),
                         error.toRawUTF8());
            return 1;
        }
    }

    constexpr int calls = 3000, warmUp = 200;
    std::printf("%-8s %-6s %-14s %10s %10s %10s %9s %12s\n", "route", "frames", "chain", "median us",
                "p99 us", "max us", "budget %", "host-only %");
    for (const bool resampled : {false, true})
        for (const int n : {64, 128, 256, 512, 1024})
        {
            const auto lengths = blockLengths(n, resampled);
            const int prepared = resampled ? static_cast<int>(std::lround(n * 44100.0 / 48000.0)) : n;
            const double budgetUs = 1e6 * n / (resampled ? 48000.0 : 44100.0);
            const int largest = *std::max_element(lengths.begin(), lengths.end());
            juce::AudioBuffer<float> buffer(2, largest);
            buffer.clear();

            struct Row
            {
                const char* name;
                Setup setup;
                int slots;
            };
            for (const Row row : {Row{"no host", Setup::noHost, 0}, Row{"empty", Setup::empty, 0},
                                  Row{"8 bypassed", Setup::bypassed, 8}, Row{"1 TestGain", Setup::active, 1},
                                  Row{"4 TestGain", Setup::active, 4}, Row{"8 TestGain", Setup::active, 8}})
            {
                tovanel::PluginHost host(nullptr);
                for (int s = 0; s < row.slots; ++s)
                {
                    juce::String error;
                    host.addPlugin(desc, error);
                    if (row.setup == Setup::bypassed)
                        host.setSlotBypassed(s, true);
                }
                host.prepareChain(44100.0, prepared);

                tovanel::PluginHost* attached = row.setup == Setup::noHost ? nullptr : &host;
                const auto chain =
                    timeCalls(calls, warmUp,
                              [&](int i)
                              {
                                  const int length = lengths[static_cast<size_t>(i) % lengths.size()];
                                  float* channels[2] = {buffer.getWritePointer(0), buffer.getWritePointer(1)};
                                  juce::AudioBuffer<float> block(channels, 2, length);
                                  if (attached != nullptr) // the adapter's own test
                                      attached->processChain(block);
                              });

                // The plug-ins' own processing of the same audio, called directly.
                double pluginsUs = 0.0;
                if (row.setup == Setup::active)
                {
                    juce::MidiBuffer midi;
                    const auto direct = timeCalls(
                        calls, warmUp,
                        [&](int)
                        {
                            float* channels[2] = {buffer.getWritePointer(0), buffer.getWritePointer(1)};
                            juce::AudioBuffer<float> block(channels, 2, prepared);
                            for (int s = 0; s < row.slots; ++s)
                                host.getSlotProcessor(s)->processBlock(block, midi);
                        });
                    // Per adapter block: the graph runs the plug-ins on prepared-length blocks.
                    pluginsUs = direct.median * (resampled ? n * 44100.0 / 48000.0 / prepared : 1.0);
                }
                const double hostOnly = std::max(0.0, chain.median - pluginsUs);
                std::printf("%-8s %-6d %-14s %10.2f %10.2f %10.2f %9.3f %12.3f\n",
                            resampled ? "48 kHz" : "direct", n, row.name, chain.median, chain.p99, chain.max,
                            100.0 * chain.median / budgetUs, 100.0 * hostOnly / budgetUs);
            }
        }
    benchEdits(desc);
    return 0;
}
