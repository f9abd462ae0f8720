// Mix demo: synthesises a handful of tracks with known beat grids, keys, sections and
// low-band shares, hands them to the mixing engine exactly as the playback service does
// (title, samples, effective grid, compact analysis JSON, mix-in beat), plays the queue to
// its end in 4096-frame pulls and writes the mix as a WAV file. Prints the engine's status
// line every ten seconds of mix.
//
//   tovanel_mixdemo [output.wav] [track count]

#include "sarvel/json.h"
#include "sarvel/sarvel.h"
#include "sarvel/track_analysis.h"
#include "testmusic/song.h"
#include "testmusic/wav.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace
{
// Parameters for one synthetic track, plus the low-band shares that analysisOf copies into the
// analysis it hands the engine.
struct DemoTrack
{
    std::string title;
    testmusic::SongParams params;
    double lowIn = 0.5;
    double lowOut = 0.5;
};

// Tempos, keys and low-band shares chosen so the planner meets several transition kinds.
std::vector<DemoTrack> demoTracks(int count)
{
    const double tempos[] = {124.0, 126.0, 125.0, 128.0, 122.0, 126.0, 64.0, 130.0};
    const int roots[] = {9, 9, 4, 2, 9, 11, 7, 0};
    const double lows[][2] = {{0.5, 0.7}, {0.7, 0.4}, {0.3, 0.3}, {0.6, 0.65}, {0.65, 0.5},
                              {0.4, 0.4}, {0.5, 0.5}, {0.45, 0.6}};
    std::vector<DemoTrack> tracks;
    for (int i = 0; i < count; ++i)
    {
        // Cycles through the eight table rows, so from the ninth track on, tempo, key and low
        // shares repeat but the seed (i + 1) differs; for example, i = 9 gives k = 1, 126 BPM,
        // seed 10.
        const int k = i % 8;
        DemoTrack track;
        // The tempo in the title is truncated to an integer.
        track.title = "Demo " + std::to_string(i + 1) + " (" + std::to_string(static_cast<int>(tempos[k])) + " BPM)";
        track.params.bpm = tempos[k];
        // Each row starts its beats a little later; for example, k = 3 gives a first beat at 0.40
        // s.
        track.params.firstBeatSec = 0.25 + 0.05 * k;
        track.params.lengthBeats = 160;
        track.params.sections = testmusic::typicalSections(track.params.lengthBeats);
        track.params.lowShareStart = lows[k][0];
        track.params.lowShareEnd = lows[k][1];
        track.params.seed = static_cast<uint64_t>(i + 1);
        track.params.rootPitchClass = roots[k];
        track.lowIn = lows[k][0];
        track.lowOut = lows[k][1];
        tracks.push_back(track);
    }
    return tracks;
}

// Builds the analysis from the synthesis parameters with full confidence, so the engine receives
// the exact grid and key the song was made with; seconds is the rendered song length.
sarvel::TrackAnalysis analysisOf(const DemoTrack& track, double seconds)
{
    sarvel::TrackAnalysis a;
    a.path = "demo/" + track.title + ".wav";
    a.title = track.title;
    a.artist = "Tovanel";
    a.duration_s = seconds;
    a.has_bpm = true;
    a.bpm = track.params.bpm;
    a.bpm_confidence = 1.0;
    a.first_beat_s = track.params.firstBeatSec;
    a.camelot = testmusic::camelotKey(track.params.rootPitchClass, track.params.minor);
    a.key_confidence = 1.0;
    a.energy = 6.0;
    for (const auto& s : track.params.sections)
        a.segments.push_back({s.kind, s.startBeat, s.endBeat, s.energy});
    a.low_in = track.lowIn;
    a.low_out = track.lowOut;
    a.analyser_version = 2;
    return a;
}
} // namespace

int main(int argc, char** argv)
{
    const std::string outPath = argc > 1 ? argv[1] : "tovanel-demo-mix.wav";
    // Clamped to 2..16; atoi yields 0 for non-numeric text, which becomes 2. Without the argument
    // the demo uses 4 tracks.
    const int count = argc > 2 ? std::max(2, std::min(16, std::atoi(argv[2]))) : 4;

    // sarvel_destroy is the deleter, so each return below releases the engine.
    std::unique_ptr<sarvel_engine, void (*)(sarvel_engine*)> engine(sarvel_create(1), sarvel_destroy);
    if (!engine)
    {
        std::fprintf(stderr, "cannot create the engine\n");
        return 1;
    }
    std::printf("Rubber Band engine version %d\n", sarvel_rubberband_engine_version());

    std::vector<int> order;
    for (const auto& track : demoTracks(count))
    {
        const testmusic::Song song = testmusic::synthesiseSong(track.params);
        const int frames = static_cast<int>(song.frames());
        // Frames are converted to seconds at 44100 Hz, the rate the whole demo assumes.
        const sarvel::TrackAnalysis analysis = analysisOf(track, frames / 44100.0);
        const sarvel::BeatGrid grid = sarvel::effectiveGrid(analysis);
        const std::string json = sarvel::writeJson(sarvel::analysisToJson(analysis), -1);
        // The samples are interleaved stereo; a negative index means the engine rejected the
        // track, and such tracks stay out of the queue.
        const int index = sarvel_add_track(engine.get(), track.title.c_str(), song.samples.data(), frames, 2,
                                           grid.bpm, grid.firstBeatSec, json.c_str(), analysis.mix_in_beat);
        std::printf("track %d: %s, key %s, %.1f s\n", index, track.title.c_str(), analysis.camelot.c_str(),
                    frames / 44100.0);
        if (index >= 0)
            order.push_back(index);
    }
    // A nonzero result from sarvel_set_queue counts as failure, just like an empty queue.
    if (order.empty() || sarvel_set_queue(engine.get(), order.data(), static_cast<int>(order.size())) != 0)
    {
        std::fprintf(stderr, "no playable track\n");
        return 1;
    }
    sarvel_start(engine.get());

    const auto started = std::chrono::steady_clock::now();
    std::vector<float> mix;
    std::vector<float> block(4096 * 2);
    char status[1600];
    size_t nextStatusFrame = 0;
    for (;;)
    {
        // A pull returning fewer than the 4096 frames asked for marks the end of the queue.
        const int got = sarvel_render(engine.get(), block.data(), 4096);
        if (got > 0)
            mix.insert(mix.end(), block.begin(), block.begin() + 2 * got);
        const size_t frames = mix.size() / 2;
        // nextStatusFrame starts at 0, so the first pull prints at once, the next print comes at
        // 441000 frames, and so on. The final short pull always prints, so the last status is
        // shown.
        if (frames >= nextStatusFrame || got < 4096)
        {
            // A status line is printed only when the call reports a positive length.
            if (sarvel_status_json(engine.get(), status, sizeof status) > 0)
                std::printf("%7.1f s  %s\n", frames / 44100.0, status);
            nextStatusFrame += 10 * 44100;
        }
        if (got < 4096)
            break;
    }
    // Wall time covers setup and rendering, so it can be set against the mix length to show render
    // speed.
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::string error;
    // The file is written as 16-bit PCM stereo at 44100 Hz.
    if (!testmusic::writeWav(outPath, mix, 2, 44100, testmusic::WavFormat::pcm16, error))
    {
        std::fprintf(stderr, "cannot write %s: %s\n", outPath.c_str(), error.c_str());
        return 1;
    }
    std::printf("wrote %s: %.1f s of mix, rendered in %.1f s\n", outPath.c_str(), mix.size() / 2 / 44100.0, wall);
    return 0;
}
