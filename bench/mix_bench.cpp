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

#include "sarvel/json.h"
#include "sarvel/sarvel.h"
#include "sarvel/track_analysis.h"
#include "testmusic/song.h"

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

double trackSeconds(int i)
{
    return 180.0 + std::fmod(i * 37.0, 121.0);
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

testmusic::SongParams songParams(int index)
{
    testmusic::SongParams params;
    params.bpm = kTempos[index];
    params.firstBeatSec = 0.3;
    params.lengthSec = trackSeconds(index);
    params.sections = testmusic::typicalSections(static_cast<int>(params.lengthSec * params.bpm / 60.0));
    params.lowShareStart = 0.4 + 0.05 * (index % 5);
    params.lowShareEnd = 0.7 - 0.05 * (index % 4);
    params.seed = static_cast<uint64_t>(index) + 1;
    params.rootPitchClass = (index * 7) % 12;
    params.minor = index % 3 != 0;
    params.peakLevel = 0.7f;
    return params;
}

// The analysis record the application would hand over for the song, written by the
// engine's own writer.
std::string analysisJson(int index, const testmusic::SongParams& params)
{
    sarvel::TrackAnalysis analysis;
    analysis.path = "bench/track" + std::to_string(index) + ".wav";
    analysis.title = "Bench " + std::to_string(index);
    analysis.artist = "Synth " + std::to_string(index % 4);
    analysis.duration_s = params.lengthSec;
    analysis.has_bpm = true;
    analysis.bpm = params.bpm;
    analysis.first_beat_s = params.firstBeatSec;
    analysis.camelot = testmusic::camelotKey(params.rootPitchClass, params.minor);
    analysis.energy = 6.0;
    for (const testmusic::Section& section : params.sections)
        analysis.segments.push_back({section.kind, section.startBeat, section.endBeat, section.energy});
    analysis.low_in = params.lowShareStart;
    analysis.low_out = params.lowShareEnd;
    analysis.analyser_version = 2;
    return sarvel::writeJson(sarvel::analysisToJson(analysis), -1);
}

// Peak resident memory of the whole run so far, in kB.
long peakRssKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Resets the kernel's resident high-water mark, which getrusage reports, so that the next
// peak covers only what follows.
void resetPeakRss()
{
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w"))
    {
        std::fputs("5", f);
        std::fclose(f);
    }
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
        const testmusic::SongParams params = songParams(i);
        const std::vector<float> samples = testmusic::synthesiseSong(params).samples;
        const std::string analysis = analysisJson(i, params);
        const std::string name = "Bench " + std::to_string(i);
        order.push_back(sarvel_add_track(engine, name.c_str(), samples.data(),
                                         static_cast<int>(samples.size() / 2), 2, kTempos[i], 0.0,
                                         analysis.c_str(), 0));
        sourceSeconds += static_cast<double>(samples.size() / 2) / kRate;
    }
    sarvel_set_queue(engine, order.data(), kTracks);
    sarvel_start(engine);

    const long loadedPeakKb = peakRssKb();
    resetPeakRss();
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
        const std::vector<float> samples = testmusic::synthesiseSong(songParams(i)).samples;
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
                "longest pull ms", "mix peak RSS MB");
    std::printf("%-22.2f %-22.2f %-10.3f %-16.1f %-16.1f\n", engineRtf, libraryRtf, engineRtf / libraryRtf,
                longestPullMs, static_cast<double>(engineRssKb) / 1024.0);
    std::printf(
        "\nthe mix peak includes the %.1f s of tracks the engine holds; synthesising and loading them "
        "peaked at %.1f MB\n",
        sourceSeconds, static_cast<double>(loadedPeakKb) / 1024.0);
    std::printf("status: %s\n", status);
    return 0;
}
