// Mix benchmark: a 12-track mix of full-length synthesised tracks (three to five minutes
// each, 118-130 BPM) rendered through the engine handle as fast as it goes, set against the
// Rubber Band Library alone stretching the same tracks at the same ratios with the options
// the engine uses.
//
//   cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
//   cmake --build build --target mix_bench && ./build/bench/mix_bench
//
// Prints the engine's real-time factor (seconds of mix per second of wall time), the
// library's, their ratio, the longest pull and the peak resident memory.

#include "sarvel/sarvel.h"

#include <rubberband/RubberBandStretcher.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace
{
constexpr double kRate = 44100.0;
constexpr int kTracks = 12;
const double kTempos[kTracks] = {124.0, 118.0, 130.0, 126.0, 121.0, 128.0,
                                 119.0, 125.0, 129.0, 122.0, 127.0, 120.0};
const char* kKeys[kTracks] = {"8A", "9A", "8B", "10A", "9B", "11A", "8A", "7A", "12B", "1B", "2A", "3A"};

double trackSeconds(int i)
{
    return 180.0 + std::fmod(i * 37.0, 121.0);
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// A dance-like bar pattern: kick on the beat, noise hat on the off-beat, a bass line and a
// three-note pad, so the stretcher sees transients and tones as in real music.
std::vector<float> synthTrack(int index)
{
    const double bpm = kTempos[index];
    const size_t frames = static_cast<size_t>(trackSeconds(index) * kRate);
    const double beat = 60.0 / bpm;
    const double twoPi = 6.283185307179586;
    const double root = 55.0 * std::pow(2.0, (index % 7) / 12.0);
    const double bassSteps[8] = {1.0, 1.0, 1.5, 1.0, 1.333, 1.333, 1.5, 2.0};
    std::vector<float> out(frames * 2);
    uint32_t noise = 0x12345u + static_cast<uint32_t>(index);
    double bassPhase = 0.0;
    double padPhase[3] = {0.0, 0.0, 0.0};
    const double padRatios[3] = {4.0, 5.0, 6.0};
    for (size_t i = 0; i < frames; ++i)
    {
        const double t = static_cast<double>(i) / kRate;
        const double inBeat = std::fmod(t, beat);
        const long beatNumber = static_cast<long>(t / beat);
        double v = 0.0;
        // kick: falling pitch, fast decay
        v += 0.6 * std::exp(-inBeat * 18.0) *
             std::sin(twoPi * (50.0 * inBeat + 60.0 * (1.0 - std::exp(-inBeat * 30.0)) / 30.0));
        // hat on the off-beat
        const double sinceOff = inBeat - beat / 2.0;
        noise = noise * 1664525u + 1013904223u;
        if (sinceOff >= 0.0)
            v += 0.15 * std::exp(-sinceOff * 60.0) * (static_cast<double>(noise >> 8) / 8388608.0 - 1.0);
        // bass, one step per beat
        bassPhase += twoPi * root * bassSteps[beatNumber % 8] / kRate;
        v += 0.25 * std::sin(bassPhase) * std::exp(-inBeat * 3.0);
        // pad
        for (int k = 0; k < 3; ++k)
        {
            padPhase[k] += twoPi * root * padRatios[k] / kRate;
            v += 0.04 * std::sin(padPhase[k]);
        }
        const float sample = static_cast<float>(v);
        out[2 * i] = sample;
        out[2 * i + 1] = static_cast<float>(v * 0.9 + 0.05 * std::sin(padPhase[0] * 1.01));
    }
    return out;
}

std::string analysisJson(int index)
{
    char text[512];
    std::snprintf(
        text, sizeof text,
        "{\"path\":\"bench/track%02d.wav\",\"title\":\"Bench %d\",\"artist\":\"Synth %d\",\"has_bpm\":true,"
        "\"bpm\":%.3f,\"camelot\":\"%s\",\"energy\":%d,\"analyser_version\":2}",
        index, index, index % 4, kTempos[index], kKeys[index], 4 + index % 5);
    return text;
}

long peakRssKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct LibraryRun
{
    double outputSeconds = 0.0;
    double wallSeconds = 0.0;
};

// The library alone over one track at the engine's ratio for it, fed and drained the way the
// engine's stretcher does (start pad first, inputs of what the library asks for).
void stretchWithLibrary(const std::vector<float>& samples, double rate, LibraryRun& run)
{
    using RB = RubberBand::RubberBandStretcher;
    const RB::Options options = RB::OptionProcessRealTime | RB::OptionTransientsSmooth |
                                RB::OptionDetectorPercussive | RB::OptionThreadingNever |
                                RB::OptionEngineFiner;
    const size_t frames = samples.size() / 2;
    std::vector<float> inL(4096), inR(4096), outL(4096), outR(4096);
    const auto began = std::chrono::steady_clock::now();
    RB stretcher(44100, 2, options, 1.0 / rate, 1.0);
    stretcher.setExpectedInputDuration(frames);
    size_t retrieved = 0;
    const auto drain = [&]
    {
        for (int available = stretcher.available(); available > 0; available = stretcher.available())
        {
            float* outs[2] = {outL.data(), outR.data()};
            const size_t got =
                stretcher.retrieve(outs, std::min<size_t>(4096, static_cast<size_t>(available)));
            if (got == 0)
                break;
            retrieved += got;
        }
    };
    std::fill(inL.begin(), inL.end(), 0.0f);
    std::fill(inR.begin(), inR.end(), 0.0f);
    for (size_t pad = stretcher.getPreferredStartPad(); pad > 0;)
    {
        const size_t n = std::min<size_t>(pad, 4096);
        const float* ins[2] = {inL.data(), inR.data()};
        stretcher.process(ins, n, false);
        pad -= n;
    }
    size_t fed = 0;
    while (fed < frames)
    {
        size_t want = stretcher.getSamplesRequired();
        want = want == 0 ? 1024 : std::min<size_t>(want, 4096);
        const size_t n = std::min(want, frames - fed);
        for (size_t i = 0; i < n; ++i)
        {
            inL[i] = samples[2 * (fed + i)];
            inR[i] = samples[2 * (fed + i) + 1];
        }
        const float* ins[2] = {inL.data(), inR.data()};
        fed += n;
        stretcher.process(ins, n, fed == frames);
        drain();
    }
    drain();
    run.wallSeconds += seconds(std::chrono::steady_clock::now() - began);
    run.outputSeconds += static_cast<double>(retrieved) / kRate;
}
} // namespace

int main()
{
    std::printf("synthesising %d tracks...\n", kTracks);
    sarvel_engine* engine = sarvel_create(1);
    std::vector<int> order;
    double sourceSeconds = 0.0;
    for (int i = 0; i < kTracks; ++i)
    {
        const std::vector<float> samples = synthTrack(i);
        const std::string analysis = analysisJson(i);
        const std::string name = "Bench " + std::to_string(i);
        order.push_back(sarvel_add_track(engine, name.c_str(), samples.data(),
                                         static_cast<int>(samples.size() / 2), 2, kTempos[i], 0.0,
                                         analysis.c_str(), 0));
        sourceSeconds += static_cast<double>(samples.size() / 2) / kRate;
    }
    sarvel_set_queue(engine, order.data(), kTracks);
    sarvel_start(engine);

    std::vector<float> block(4096 * 2);
    uint64_t frames = 0;
    double longestPullMs = 0.0;
    const auto began = std::chrono::steady_clock::now();
    for (;;)
    {
        const auto pullBegan = std::chrono::steady_clock::now();
        const int n = sarvel_render(engine, block.data(), 4096);
        longestPullMs =
            std::max(longestPullMs, seconds(std::chrono::steady_clock::now() - pullBegan) * 1000.0);
        if (n > 0)
            frames += static_cast<uint64_t>(n);
        if (n < 4096)
            break;
    }
    const double engineWall = seconds(std::chrono::steady_clock::now() - began);
    const long engineRssKb = peakRssKb();
    char status[1600];
    sarvel_status_json(engine, status, sizeof status);
    sarvel_destroy(engine);

    // The master tempo is the first track's, which the engine copies unstretched; the
    // library is measured over the eleven tracks it stretches.
    LibraryRun library;
    for (int i = 1; i < kTracks; ++i)
    {
        const std::vector<float> samples = synthTrack(i);
        stretchWithLibrary(samples, kTempos[0] / kTempos[i], library);
    }

    const double mixSeconds = static_cast<double>(frames) / kRate;
    const double engineRtf = mixSeconds / engineWall;
    const double libraryRtf = library.outputSeconds / library.wallSeconds;
    std::printf("source audio        %10.1f s in %d tracks\n", sourceSeconds, kTracks);
    std::printf("mix rendered        %10.1f s in %.2f s wall\n", mixSeconds, engineWall);
    std::printf("library stretched   %10.1f s in %.2f s wall (tracks 2-12)\n", library.outputSeconds,
                library.wallSeconds);
    std::printf("\n%-22s %-22s %-10s %-16s %-16s\n", "engine RTF", "library-alone RTF", "ratio",
                "longest pull ms", "peak RSS MB");
    std::printf("%-22.2f %-22.2f %-10.3f %-16.1f %-16.1f\n", engineRtf, libraryRtf, engineRtf / libraryRtf,
                longestPullMs, static_cast<double>(engineRssKb) / 1024.0);
    std::printf("\nstatus: %s\n", status);
    return 0;
}
