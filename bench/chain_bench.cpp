// Cost of the plug-in chain step in the audio callback: time per call of PluginHost::processChain
// (median, p99, max, and the median's share of the block's time budget) with no host, an empty chain,
// every slot bypassed, and 1, 4 and 8 TestGain slots, at 64 to 1024 frames, direct and through the
// 48 kHz resampler route (whose block lengths change on every call). The host's own cost is the chain
// time minus the plug-ins' own processing, measured by calling the hosted instances directly.
// Not run by CTest.

#include "tovanel/PluginHost.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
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
    return 0;
}
