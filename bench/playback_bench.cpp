// Playback benchmark: the playback service driven as the window drives it, each figure next to
// what it is measured against, min/median/max of three runs.
//
//   cmake --build build --target playback_bench && ./build/bench/playback_bench
//
// 1. Memory per queued minute (10 WAV tracks of 60 s): the records, the records with a playing
//    instance, and the peak of an AutoDJ continuation; next to the same list handed over with the
//    engine's copying hand-over (one copy per instance).
// 2. Import of 12 MP3 tracks (46.5 minutes of synthesised songs): the background import on the
//    decoding pool, the blocking import one file after another, and FFmpeg's libraries decoding the
//    same files in one thread; the core count; the first frames after a play on the same files as an
//    undecoded library, with their beat grids and without.
// 3. The longest time the calling (message) thread spends in each operation the window calls, with
//    20 tracks playing at real-time pace, next to a plain copy of their samples.
// 4. Time from a skip or a mix-now to its new material in the ring, and the silence heard between
//    two skips 200 ms apart.

#include "tovanel/AudioDecoding.h"
#include "tovanel/DecodePool.h"
#include "tovanel/EngineAdapter.h"
#include "tovanel/ProcessMemory.h"

#include "ClickTracks.h"
#include "EngineAdapterProbe.h"
#include "TestAudioFiles.h"

#include "sarvel/sarvel.h"
#include "testmusic/song.h"

// FFmpeg's headers are C, so they need C linkage for ffmpegDecode's calls to link.
extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <juce_events/juce_events.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace tovanel;
using namespace tovanel::testsupport;
using Clock = std::chrono::steady_clock;

namespace
{
// Every frame-to-seconds conversion here uses this rate: queued minutes, device pacing, underrun
// silence.
constexpr double kRate = 44100.0;
constexpr double kMiB = 1024.0 * 1024.0;

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Resident and peak resident memory of the process, in bytes.
double statusBytes(const char* key)
{
    // Scans /proc/self/status for the line starting with "key:", then stod parses the number after
    // it and stops at the " kB" unit, so "VmRSS:  123456 kB" gives 126,418,944 bytes. A missing
    // key or unreadable file gives 0.
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stod(line.substr(prefix.size())) * 1024.0;
    return 0.0;
}
double residentBytes()
{
    // Trimming first hands freed heap back to the system, so memory released by an earlier step
    // does not count in a base or in a later delta.
    malloc_trim(0);
    return statusBytes("VmRSS");
}
void resetPeak()
{
    // Writing 5 to clear_refs resets the resident high-water mark (VmHWM), so the next peakBytes
    // covers only what follows.
    std::ofstream("/proc/self/clear_refs") << "5";
}
double peakBytes()
{
    return statusBytes("VmHWM");
}

// One report row; runs gets one value per run, and print shows min, median and max.
struct Figure
{
    std::string name;
    std::string unit;
    std::vector<double> runs;
};

void print(const Figure& f)
{
    std::vector<double> v = f.runs;
    // print sorts a copy, so the runs stay in run order; the timed lambda in main relies on that
    // order to index by run.
    std::sort(v.begin(), v.end());
    if (v.empty())
        return;
    // With three runs v[1] is the median; for an even count v.size() / 2 picks the upper of the
    // two middle values.
    std::printf("  %-58s %10.3f %10.3f %10.3f  %s\n", f.name.c_str(), v.front(), v[v.size() / 2], v.back(),
                f.unit.c_str());
}

// The audio device: a block of 512 frames every 512 / 44,100 s.
class PacedDevice
{
  public:
    // The thread starts inside the initialiser list; on is declared before thread, so it is
    // already true when run first reads it. Swapping the two members would let run read it before
    // it is initialised.
    explicit PacedDevice(EngineAdapter& adapter) : thread([this, &adapter] { run(adapter); }) {}
    ~PacedDevice()
    {
        // Clearing the flag ends run's loop after at most one more block and sleep; the join then
        // waits for it.
        on.store(false);
        thread.join();
    }

  private:
    void run(EngineAdapter& adapter)
    {
        // The adapter is prepared on the device thread itself, with 512-frame blocks, before the
        // first pull.
        adapter.prepareToPlay(512, kRate);
        juce::AudioBuffer<float> buffer(2, 512);
        auto next = Clock::now();
        while (on.load())
        {
            adapter.getNextAudioBlock(juce::AudioSourceChannelInfo(&buffer, 0, 512));
            // Deadlines are absolute: 512 / 44100 s truncates to 11,609 us, and time spent in
            // getNextAudioBlock is absorbed instead of adding drift. A block that overruns makes
            // sleep_until return at once, so later blocks catch up.
            next += std::chrono::microseconds(static_cast<long>(512.0 / kRate * 1e6));
            std::this_thread::sleep_until(next);
        }
    }
    std::atomic<bool> on{true};
    std::thread thread;
};

// Polls about every millisecond and returns false once seconds have passed without the condition;
// the callers here ignore the result, so a timeout just ends the wait and the elapsed time is
// still recorded.
template <typename Condition> bool waitFor(EngineAdapter& adapter, Condition condition, double seconds)
{
    const auto start = Clock::now();
    while (!condition())
    {
        if (since(start) > seconds)
            return false;
        adapter.pollStatus(); // delivers the background imports' callbacks, as the timer does
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Deterministic tracks: bpm = 118 + (i * 7) % 13 stays within 118 to 130, e.g. i = 3 gives 126.
// Beats leave 0.6 s spare, so 60 s at 126 BPM gives (59.4 * 126 / 60) = 124 beats after
// truncation.
std::vector<ClickTrackParams> clickTracks(int count, double seconds)
{
    static const char* keys[] = {"8A", "9A", "3B", "10A", "8B", "7A"};
    std::vector<ClickTrackParams> list;
    for (int i = 0; i < count; ++i)
    {
        ClickTrackParams p;
        p.fileName = "t" + std::to_string(i) + ".wav";
        p.title = "Track " + std::to_string(i);
        p.artist = "Artist " + std::to_string(i % 4);
        p.bpm = 118.0 + (i * 7) % 13;
        p.firstBeatSec = 0.05;
        p.beats = static_cast<int>((seconds - 0.6) * p.bpm / 60.0);
        p.toneHz = 200.0 + 30.0 * i;
        p.camelot = keys[i % 6];
        p.energy = 4.0 + (i % 5);
        list.push_back(p);
    }
    return list;
}

double queuedMinutes(EngineAdapter& adapter)
{
    // The tracks lock is held while summing; samples are interleaved stereo, hence size / 2 frames
    // per record.
    const auto lock = adapter.lockTracks();
    double frames = 0.0;
    for (const TrackRecord& r : adapter.tracks)
        frames += static_cast<double>(r.samples.size() / 2);
    return frames / kRate / 60.0;
}

// FFmpeg's libraries decoding a whole file to float in the calling thread (no resampling).
std::size_t ffmpegDecode(const juce::File& file)
{
    // Returns the count of frames decoded, 0 if the file cannot be opened.
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, file.getFullPathName().toRawUTF8(), nullptr, nullptr) < 0)
        return 0;
    avformat_find_stream_info(format, nullptr);
    const AVCodec* codec = nullptr;
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(context, format->streams[stream]->codecpar);
    avcodec_open2(context, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<float> out;
    std::size_t samples = 0;
    const auto drain = [&]
    {
        while (avcodec_receive_frame(context, frame) == 0)
        {
            const int channels = context->ch_layout.nb_channels;
            // Each decoded frame is appended as interleaved floats from at most two channel
            // planes, read through extended_data.
            for (int i = 0; i < frame->nb_samples; ++i)
                for (int c = 0; c < std::min(channels, 2); ++c)
                    out.push_back(reinterpret_cast<const float*>(frame->extended_data[c])[i]);
            samples += static_cast<std::size_t>(frame->nb_samples);
        }
    };
    // Only packets of the chosen audio stream are sent; a packet the decoder refuses is skipped
    // without draining.
    while (av_read_frame(format, packet) >= 0)
    {
        if (packet->stream_index == stream && avcodec_send_packet(context, packet) == 0)
            drain();
        av_packet_unref(packet);
    }
    // A null packet puts the decoder into draining mode so frames it still holds come out in the
    // final drain.
    avcodec_send_packet(context, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    avformat_close_input(&format);
    return samples;
}
} // namespace

int main()
{
    returnLargeBlocksToTheSystem(); // as the program does at start-up
    juce::ScopedJuceInitialiser_GUI juceSystem;
    juce::AudioFormatManager formats;
    registerAudioFormats(formats);
    // The temporary name is turned into a directory that holds every fixture and is removed at the
    // end of main.
    const juce::File root = juce::File::createTempFile("playback_bench");
    root.createDirectory();
    std::printf("playback_bench: %u cores, %d decoding threads\n", std::thread::hardware_concurrency(),
                decodeThreadCount());

    // ---------------------------------------------------------------- fixtures
    const juce::File wavFolder = root.getChildFile("wav");
    wavFolder.createDirectory();
    // Twenty one-minute WAVs are written once; sections 1 and 4 use the first ten, section 3 all
    // twenty.
    const std::vector<ClickTrackParams> twenty = clickTracks(20, 60.0);
    for (const auto& p : twenty)
    {
        juce::String error;
        if (!writeClickTrack(p, wavFolder, error))
            std::printf("cannot write %s: %s\n", p.fileName.c_str(), error.toRawUTF8());
    }
    const std::vector<ClickTrackParams> ten(twenty.begin(), twenty.begin() + 10);
    const juce::File mp3Folder = root.getChildFile("mp3");
    mp3Folder.createDirectory();
    std::vector<juce::File> mp3s;
    std::vector<ClickTrackParams> mp3Seeds; // their beat grids, keys and energies as a seed describes them
    for (int i = 0; i < 12; ++i)
    {
        testmusic::SongParams song;
        // Tempos 118 + (i * 5) % 14, e.g. i = 3 gives 119; each song is 46.5 * 60 / 12 = 232.5 s,
        // twelve making 46.5 minutes.
        song.bpm = 118.0 + (i * 5) % 14;
        song.firstBeatSec = 0.3;
        song.lengthSec = 46.5 * 60.0 / 12.0;
        song.sections = testmusic::typicalSections(testmusic::beatCount(song));
        song.seed = static_cast<uint64_t>(i + 1);
        song.rootPitchClass = (i * 7) % 12;
        song.minor = i % 2 == 0;
        const juce::File f = mp3Folder.getChildFile("song" + juce::String(i) + ".mp3");
        juce::String error;
        if (!writeAudioFile(f, testmusic::synthesiseSong(song).samples, 2, 44100, error))
            std::printf("cannot write %s: %s\n", f.getFileName().toRawUTF8(), error.toRawUTF8());
        mp3s.push_back(f);
        // The seed repeats what the synthesiser was given, so a seed import gets tempo, first beat
        // and key without analysing the audio.
        ClickTrackParams seed;
        seed.fileName = f.getFileName().toStdString();
        seed.title = "Song " + std::to_string(i);
        seed.artist = "Artist " + std::to_string(i % 4);
        seed.bpm = song.bpm;
        seed.firstBeatSec = song.firstBeatSec;
        seed.camelot = testmusic::camelotKey(song.rootPitchClass, song.minor);
        seed.energy = 4.0 + (i % 5);
        mp3Seeds.push_back(seed);
    }

    Figure recordsPerMinute{"memory per queued minute: records only", "MiB/min", {}};
    Figure playingPerMinute{"memory per queued minute: playing (records + instance)", "MiB/min", {}};
    Figure continuationPerMinute{"memory per queued minute: peak of an AutoDJ continuation", "MiB/min", {}};
    Figure copyPerMinute{"  vs the copying hand-over: one instance's copy", "MiB/min", {}};
    Figure importPool{"import 12 MP3s (46.5 min): background, decoding pool", "s", {}};
    Figure importBlocking{"  vs blocking import, one file after another", "s", {}};
    Figure importFfmpeg{"  vs FFmpeg libraries, one thread, no resampling", "s", {}};
    Figure firstSoundMp3{"play on the 12 MP3s undecoded, with beat grids: first frames", "s", {}};
    Figure firstSoundMp3NoGrid{"  the same, imported without analysis: first frames", "s", {}};
    Figure plainCopy{"plain copy of the 20 tracks' samples", "ms", {}};
    std::vector<Figure> blocks;
    Figure skipLatency{"skip: request to new material in the ring", "s", {}};
    Figure mixNowLatency{"mix-now: request to new material in the ring", "s", {}};
    Figure twoSkipsSilence{"two skips 200 ms apart: silence heard (underrun blocks)", "s", {}};
    Figure twoSkipsSecond{"two skips 200 ms apart: first skip to the second's material", "s", {}};

    // Finds a row by name or appends one with unit ms. Appending can reallocate blocks, so a
    // returned reference is valid only until the next new name.
    const auto blockFigure = [&blocks](const std::string& name) -> Figure&
    {
        for (Figure& f : blocks)
            if (f.name == name)
                return f;
        blocks.push_back({name, "ms", {}});
        return blocks.back();
    };

    // Every section builds fresh adapters in each run, so the three runs are independent samples.
    for (int run = 0; run < 3; ++run)
    {
        std::printf("run %d...\n", run + 1);
        std::fflush(stdout);
        // ------------------------------------------------------------ 1. memory
        {
            // The base is taken before the adapter exists, so the delta covers the adapter and its
            // records.
            const double base = residentBytes();
            auto adapter = std::make_unique<EngineAdapter>(formats);
            adapter->importSeedFeatures(seedArray(ten), wavFolder);
            const double minutes = queuedMinutes(*adapter);
            const double records = residentBytes() - base;
            recordsPerMinute.runs.push_back(records / kMiB / minutes);

            adapter->rebuildEngine(true);
            adapter->play();
            // Waits until the ring is within 8192 frames of full, so the instance has rendered far
            // enough to reach its working size.
            waitFor(
                *adapter, [&] { return adapter->bufferedFrames() >= EngineAdapter::ringFrames - 8192; },
                30.0);
            playingPerMinute.runs.push_back((residentBytes() - base) / kMiB / minutes);

            adapter->stopRenderThread();
            // The render thread is stopped and given 300 ms to settle before the baseline for the
            // continuation.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const double beforeContinuation = residentBytes();
            resetPeak();
            adapter->continueWithBestNext();
            // The peak is taken as no lower than the memory before the continuation, so the figure
            // never falls below that baseline.
            const double peak = std::max(peakBytes(), beforeContinuation);
            continuationPerMinute.runs.push_back((peak - base) / kMiB / minutes);

            // The copying hand-over of the same list: what each instance added before.
            const double beforeCopy = residentBytes();
            // A separate engine given the same records with the copying hand-over; its growth is
            // one instance's copy of all their samples.
            sarvel_engine* copy = sarvel_create(1);
            {
                const auto lock = adapter->lockTracks();
                for (const TrackRecord& r : adapter->tracks)
                    sarvel_add_track(copy, r.title.c_str(), r.samples.data(),
                                     static_cast<int>(r.samples.size() / 2), 2, r.bpm, r.firstBeatSec,
                                     nullptr, 0);
            }
            copyPerMinute.runs.push_back((residentBytes() - beforeCopy) / kMiB / minutes);
            sarvel_destroy(copy);
        }

        // ------------------------------------------------------------ 2. import
        {
            EngineAdapter pooled(formats);
            const auto start = Clock::now();
            bool done = false;
            // The callback only sets done; waitFor's pollStatus delivers it on this thread, so
            // done needs no atomic.
            pooled.importFiles(mp3s, [&](int, juce::String) { done = true; });
            waitFor(
                pooled, [&] { return done; }, 300.0);
            importPool.runs.push_back(since(start));

            // The same 12 MP3s as a library, none decoded yet: play to the first frames in the ring.
            // Imported plainly they have no measured tempo, and the engine renders a track without
            // one whole in the pull that reaches it; with their beat grids (as a seed gives them)
            // the first pull renders two legs.
            const auto firstFrames = [&](EngineAdapter& source, const char* name)
            {
                // Saving and reloading into a fresh adapter gives a library with no decoded
                // samples, so the time covers decoding up to the first frames.
                const juce::File library = root.getChildFile(name);
                source.saveLibrary(library);
                EngineAdapter fresh(formats);
                fresh.loadLibrary(library);
                const auto playStart = Clock::now();
                fresh.play();
                waitFor(
                    fresh, [&] { return fresh.bufferedFrames() > 0; }, 120.0);
                const double seconds = since(playStart);
                // The render thread is stopped before fresh goes out of scope at the end of the
                // lambda.
                fresh.stopRenderThread();
                return seconds;
            };
            // pooled imported the MP3s plainly, so this is the run without beat grids.
            firstSoundMp3NoGrid.runs.push_back(firstFrames(pooled, "mp3-library.json"));
            EngineAdapter seeded(formats);
            seeded.importSeedFeatures(seedArray(mp3Seeds), mp3Folder);
            firstSoundMp3.runs.push_back(firstFrames(seeded, "mp3-seeded-library.json"));
        }
        {
            EngineAdapter blocking(formats);
            const auto start = Clock::now();
            for (const juce::File& f : mp3s)
            {
                juce::String error;
                // Each file is imported in turn on this thread; errors are ignored, only the total
                // time counts.
                blocking.importFile(f, error);
            }
            importBlocking.runs.push_back(since(start));
        }
        {
            const auto start = Clock::now();
            std::size_t frames = 0;
            for (const juce::File& f : mp3s)
                frames += ffmpegDecode(f);
            importFfmpeg.runs.push_back(since(start));
            // A zero total means every decode failed, which would make the FFmpeg time
            // meaningless.
            if (frames == 0)
                std::printf("FFmpeg decoded nothing\n");
        }

        // ------------------------------------------------------------ 3. message-thread blocks
        {
            auto adapter = std::make_unique<EngineAdapter>(formats);
            adapter->importSeedFeatures(seedArray(twenty), wavFolder);
            const juce::File libraryFile = root.getChildFile("library.json");
            adapter->saveLibrary(libraryFile);
            {
                std::vector<std::vector<float>> copies;
                // The copy is timed under the same lock the operations below take, as a baseline
                // for how long a block of the calling thread can be.
                const auto lock = adapter->lockTracks();
                const auto start = Clock::now();
                for (const TrackRecord& r : adapter->tracks)
                    copies.push_back(r.samples.toVector());
                plainCopy.runs.push_back(since(start) * 1000.0);
            }
            // Declared after adapter, so it is destroyed first and stops pulling before the
            // adapter goes away.
            PacedDevice device(*adapter);
            // Keeps, per name and run, the longest of repeated calls: the first call in a run
            // appends, later ones raise it. Every name must be timed in every run, or its values
            // land at the wrong run's index.
            const auto timed = [&](const std::string& name, const std::function<void()>& call)
            {
                const auto start = Clock::now();
                call();
                Figure& f = blockFigure(name);
                const double ms = since(start) * 1000.0;
                if (static_cast<int>(f.runs.size()) <= run)
                    f.runs.push_back(ms);
                else
                    f.runs[static_cast<std::size_t>(run)] =
                        std::max(f.runs[static_cast<std::size_t>(run)], ms);
            };
            // Playing counts only once more than one second of audio (44,100 frames) is buffered.
            const auto playing = [&] { return adapter->playing.load() && adapter->bufferedFrames() > 44100; };

            // Play on a library of 20 undecoded tracks: decoding happens in the background.
            adapter->loadLibrary(libraryFile);
            timed("play (20 undecoded tracks)", [&] { adapter->play(); });
            const auto playStart = Clock::now();
            waitFor(
                *adapter, [&] { return adapter->bufferedFrames() > 0; }, 60.0);
            blockFigure("  first frames in the ring after that play (not a block)").unit = "ms";
            {
                Figure& f = blockFigure("  first frames in the ring after that play (not a block)");
                f.runs.push_back(since(playStart) * 1000.0);
            }
            waitFor(*adapter, playing, 30.0);
            // Three rounds so repeated operations record their worst case; the 5 ms sleep puts the
            // pause inside the render the mix-now started.
            for (int i = 0; i < 3; ++i)
            {
                timed("skip", [&] { adapter->requestSkip(); });
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
                timed("mix-now", [&] { adapter->requestMixNow(); });
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                timed("pause (during the mix-now's render)", [&] { adapter->stopRenderThread(); });
                timed("play (resume)", [&] { adapter->play(); });
                waitFor(*adapter, playing, 30.0);
                timed("status poll", [&] { adapter->pollStatus(); });
                timed("status poll and progress", [&] { adapter->currentProgress(); });
                MixSettings s;
                // Alternates AutoDJ between rounds, so each round sets a value different from the
                // previous round.
                s.autoDJ = i % 2 == 0;
                timed("AutoDJ setting", [&] { adapter->setMixSettings(s); });
            }
            timed("import (one file, background)", [&] { adapter->importFiles({mp3s[0]}, nullptr); });
            timed("seed import (background)",
                  [&] { adapter->importSeedFeatures(seedArray(twenty), wavFolder, nullptr); });
            // Background imports must finish before play so the later timings do not overlap them.
            waitFor(
                *adapter, [&] { return adapter->backgroundWork() == 0; }, 120.0);
            adapter->play();
            waitFor(*adapter, playing, 30.0);
            adapter->requestMixNow();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // A mix-now started 5 ms earlier is still rendering when the calibration stops and
            // rebuilds.
            timed("calibration (stop and rebuild, 21 tracks)",
                  [&] { adapter->setTrackCalibration(1, 0.0, 1.0, 1.0, 0); });
            adapter->play();
            waitFor(*adapter, playing, 30.0);
            timed("rebuild (21 tracks, while playing)", [&] { adapter->rebuildEngine(true); });
            adapter->stopRenderThread();
        }

        // ------------------------------------------------------------ 4. jump latency and two quick skips
        {
            auto adapter = std::make_unique<EngineAdapter>(formats);
            adapter->importSeedFeatures(seedArray(ten), wavFolder);
            adapter->play();
            waitFor(
                *adapter, [&] { return adapter->bufferedFrames() > EngineAdapter::ringFrames / 2; }, 30.0);
            for (int which = 0; which < 2; ++which)
            {
                // Cleared first so that its becoming nonzero marks the jump's new material
                // reaching the ring; the latency runs from the request to that point.
                adapter->fadeRemaining.store(0);
                const auto start = Clock::now();
                if (which == 0)
                    adapter->requestSkip();
                else
                    adapter->requestMixNow();
                waitFor(
                    *adapter, [&] { return adapter->fadeRemaining.load() != 0; }, 30.0);
                (which == 0 ? skipLatency : mixNowLatency).runs.push_back(since(start));
                // The ring refills to half before the next request, so mix-now starts from the
                // same state as the skip.
                waitFor(
                    *adapter, [&] { return adapter->bufferedFrames() > EngineAdapter::ringFrames / 2; },
                    30.0);
            }
            adapter->stopRenderThread();

            // Two skips 200 ms apart, heard through a device at real-time pace.
            adapter->rebuildEngine(true);
            // The device starts after the rebuild and pulls at real-time pace, so underruns count
            // what a listener would hear.
            PacedDevice device(*adapter);
            adapter->play();
            waitFor(
                *adapter, [&] { return adapter->bufferedFrames() > EngineAdapter::ringFrames - 8192; }, 30.0);
            const int underrunsBefore = adapter->underruns.load();
            // Each jump moves the ring's jump mark on; its fade lasts a device block or so, too short
            // to be seen reliably by polling.
            const auto jumpMark = [&] { return EngineAdapterProbe::jumpMark(*adapter); };
            // Marks are compared and not the fade, since a fade lasting about one block can be
            // missed between 1 ms polls.
            const std::uint64_t markBefore = jumpMark();
            const auto start = Clock::now();
            adapter->requestSkip();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            adapter->requestSkip();
            // The first mark change is the first skip's jump and the second is the second skip's;
            // the time includes the 200 ms between the requests.
            waitFor(
                *adapter, [&] { return jumpMark() != markBefore; }, 30.0);
            const std::uint64_t firstMark = jumpMark();
            waitFor(
                *adapter, [&] { return jumpMark() != firstMark; }, 30.0);
            twoSkipsSecond.runs.push_back(since(start));
            // The extra 500 ms lets underruns after the second jump be counted.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            // Each underrun is one missed 512-frame block, so 3 underruns are 3 * 512 / 44100 =
            // 0.035 s of silence.
            twoSkipsSilence.runs.push_back((adapter->underruns.load() - underrunsBefore) * 512.0 / kRate);
            adapter->stopRenderThread();
        }
    }

    std::printf("\n  %-58s %10s %10s %10s\n", "figure", "min", "median", "max");
    for (const Figure* f : {&recordsPerMinute, &playingPerMinute, &continuationPerMinute, &copyPerMinute})
        print(*f);
    std::printf("  (the issue's figures before: 20.2 + 20.2 = 40.4 MiB/min playing, 61 at a continuation)\n");
    for (const Figure* f : {&importPool, &importBlocking, &importFfmpeg, &firstSoundMp3, &firstSoundMp3NoGrid})
        print(*f);
    std::printf("  longest block of the calling thread, 20 tracks playing:\n");
    print(plainCopy);
    for (const Figure& f : blocks)
        print(f);
    for (const Figure* f : {&skipLatency, &mixNowLatency, &twoSkipsSecond, &twoSkipsSilence})
        print(*f);
    // Removes every fixture, saved library and the temporary directory itself.
    root.deleteRecursively();
    return 0;
}
