#pragma once

#include "tovanel/EngineStatus.h"
#include "tovanel/MixSettings.h"
#include "tovanel/StereoFrameFifo.h"
#include "tovanel/TrackRecord.h"

#include "sarvel/sarvel.h"
#include "sarvel/track_library.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_dsp/juce_dsp.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tovanel
{
class PluginHost;

/** The playback service: the one object between the application and the mixing engine.

    It owns one engine instance at a time, the track list, the engine's track library and the mix
    settings; a render thread pulls the mix from the engine in 4096-frame steps into an eight-second
    ring, and the audio callback plays the ring out through the output compressor, always at
    44,100 Hz stereo. At the end of the queue, with AutoDJ on, the render thread starts the mix again
    at the best next track.

    Threads. The message thread calls everything except the audio-side overrides, which the audio
    device thread calls. Every engine call is made under the engine mutex; the status poll only tries
    it. The audio callback takes no lock and allocates only when a block larger than any before
    arrives.

    The track list. `tracks` is written on the message thread by the operations below and, once per
    AutoDJ continuation, replaced on the render thread. Every write holds the tracks lock, so:
      - message-thread code that reads `tracks` takes `lockTracks()` for as long as it reads (and keeps
        no reference into the list afterwards); it is never held up for longer than a short critical
        section: the continuation decodes and builds its new engine instance off to the side and only
        swaps the list and the instance under the lock;
      - the operations of this class lock by themselves; never call one of them while holding
        `lockTracks()`.

    The mix settings. `mixSettings` is the message thread's copy; change it with `setMixSettings`,
    which also hands `autoDJ` to the render thread through an atomic.

    The message thread never waits for decoding or for a render in progress. Decoding runs on a small
    pool of worker threads, driven by one background job thread that also applies the results in
    list order; operations that must decode return at once and finish there:
      - `play` on a list with undecoded tracks (or after a library change that left some) sets
        `preparing`, decodes them and then starts playback by itself; a pause meanwhile cancels the
        start. The 500 ms poll reads `preparing` (and `playing`) to show it.
      - `rebuildEngine` (and so `stopAndRebuild` and `setTrackCalibration`) builds the new instance
        aside and swaps it in at once when every playable track is decoded; otherwise it does so in
        the background once they are, and `rebuildPending()` is true meanwhile.
      - `importFiles` and the three-argument `importSeedFeatures` decode in the background and call
        their callback on the message thread with the outcome, at the next turn of the message loop
        or the next `pollStatus`, whichever comes first (the library entries are updated there,
        before the callback; the caller saves and rebuilds as after the blocking forms, which stay
        for callers that may wait).
    A pause (`stopRenderThread`) returns at once: the render thread stops by itself at the end of its
    current engine call, whose frames still go to the ring for the resume. Swapping in a new
    instance never waits for the engine mutex either: the replaced instance is destroyed by the next
    holder of the engine mutex. */
class EngineAdapter : public juce::AudioSource
{
  public:
    /** Frames in the ring: eight seconds at 44,100 Hz. */
    static constexpr int ringFrames = 352800;
    /** Frames the render thread pulls from the engine at a time. */
    static constexpr int renderBlockFrames = 4096;

    /** Message thread. The manager must have the program's formats registered (registerAudioFormats). */
    explicit EngineAdapter(juce::AudioFormatManager& formats);
    /** Message thread: stops and joins the render thread and destroys the engine instance. Remove the
        adapter from the audio device first. */
    ~EngineAdapter() override;

    EngineAdapter(const EngineAdapter&) = delete;
    EngineAdapter& operator=(const EngineAdapter&) = delete;

    //==============================================================================================
    // Audio side (the source player or resampler)

    /** Sets the fade-in length to 8 ms at this rate and prepares the output compressor (threshold
        -1 dB, ratio 20, attack 1 ms, release 100 ms). */
    void prepareToPlay(int samplesPerBlockExpected, double sampleRate) override;
    /** Resets the output compressor. */
    void releaseResources() override;
    /** Audio thread. Fills the region with the next frames of the ring (silence when not playing or
        when the ring runs short, which counts an underrun while playing); fades in after a jump; runs
        the output compressor once prepared. Lock-free. */
    void getNextAudioBlock(const juce::AudioSourceChannelInfo& block) override;

    //==============================================================================================
    // The track list and the library file (message thread)

    /** "library.json" in the folder "Tovanel" of the user's application-data directory. */
    static juce::File libraryFile();
    /** Reads the library file and rebuilds the track list from it, one record per entry (missing when
        its path names no file, as one that is not well-formed UTF-8 never does). A file that does not
        exist gives an empty list; one that is not a JSON array gives false and changes nothing. */
    bool loadLibrary(const juce::File& file);
    /** Writes the library (not the list) to the file, creating its folder. */
    bool saveLibrary(const juce::File& file);
    /** Decodes a file to interleaved stereo at 44,100 Hz, one decode at a time in the process. Any
        thread. False with "cannot decode: <name> (unsupported or corrupt)" or "... (empty file)". */
    bool decodeToStereo44k(const juce::File& file, std::vector<float>& out, double& seconds,
                           juce::String& error);
    /** Decodes the file and appends it to the list, taking over the data of a record of the same file
        name that is missing or not decoded. A decoded record of that name already present: true, and
        nothing changes. A file that does not exist: false with "file not found: <full path>". The
        library is updated but not saved. */
    bool importFile(const juce::File& file, juce::String& error);
    /** Imports every track named by the seed analysis text (a JSON array; "path" relative to the
        folder; an element whose "path" is not well-formed UTF-8 is skipped) and applies its analysis.
        Returns how many analyses were applied. Not saved. */
    int importSeedFeatures(const juce::String& json, const juce::File& folder);
    /** Applies a manual beat-grid calibration to the record at this list position, saves the library
        when a library file is known, then stops playback and rebuilds the engine. An index outside
        the list changes nothing at all. False only when the library file could not be written (the
        calibration is applied all the same). */
    bool setTrackCalibration(int index, double firstBeatOffsetSec, double bpmScale, double nudgeMs,
                             int downbeatBeat);

    /** The cloud library JSON of the list, in list order: an object with "tracks" (one object per
        record: "id", "kind", "title", "artist", "duration", "bpm" (null unless measured),
        "firstBeat", "camelot", "loudDb", "mixIn", "mixOut", "fileName", "calibration") and an empty
        "playlists". Carries no path and no audio. The list is not changed. */
    juce::String libraryToCloudJson() const;
    /** Merges tracks read from the cloud (tracksFromCloudJson) by file name: a record of the same
        name takes the cloud's fields but keeps its path, audio, missing flag and engine index, the
        analysis the cloud form does not carry and a manual calibration (unless the cloud's is
        manual); a new name is appended as a missing record. Records whose name is not a bare file
        name are skipped. The library is updated, not saved. Returns (added, updated). */
    std::pair<int, int> mergeCloudTracks(const std::vector<TrackRecord>& cloudTracks);

    /** Decodes the files in the background (on the decoding pool) and appends each, in the given
        order, as importFile would; then, on the message thread, updates the library and calls `done`
        with the number of files now in the list and the error text of the last file that failed
        (empty when none did). The list grows as the files are ready. */
    void importFiles(const std::vector<juce::File>& files, std::function<void(int, juce::String)> done);
    /** importSeedFeatures in the background: `done` gets the count on the message thread, after the
        library entries are updated. */
    void importSeedFeatures(const juce::String& json, const juce::File& folder,
                            std::function<void(int)> done);

    /** Message thread. Holds the tracks lock for reading `tracks` (see the class comment). */
    std::unique_lock<std::mutex> lockTracks() const { return std::unique_lock<std::mutex>(tracksMutex); }

    //==============================================================================================
    // Engine life cycle and transport (message thread)

    /** A new engine instance from the track list: decodes every record that has no samples and is not
        missing (a failure marks it missing), hands every playable record over in list order and
        queues them. With resetPosition the ring is emptied. Played frames restart from 0. When records
        need decoding this happens in the background (see the class comment). */
    void rebuildEngine(bool resetPosition);
    /** Stops the render thread, then rebuilds with the position reset. */
    void stopAndRebuild();
    /** Starts or resumes playback: builds an engine instance first when there is none; with nothing
        playable it starts nothing. A resume plays on from the next frame of the ring, at full level.
        With tracks to decode first, playback starts in the background once they are (`preparing`). */
    void play();
    /** Pauses: playback stops at once and the render thread ends by itself. The ring keeps its frames
        for a resume. */
    void stopRenderThread();
    /** A rebuild or an import is still decoding or building in the background. Message thread. */
    bool rebuildPending() const noexcept { return buildJobs.load() > 0; }
    /** Background jobs (builds, imports) posted and not yet finished. Any thread. */
    int backgroundWork() const noexcept { return backgroundJobs.load(); }
    /** Asks the render thread to skip to the next track (performed at its next pass while playing). */
    void requestSkip();
    /** Asks the render thread to mix into the next track now. */
    void requestMixNow();
    /** Frames waiting in the ring. Any thread. */
    int bufferedFrames() const;
    /** The Rubber Band Library's engine version, computed once. Any thread. */
    static int rubberBandEngineVersion();
    /** Replaces the mix settings; the render thread sees the new autoDJ from its next end of queue. */
    void setMixSettings(const MixSettings& settings);
    /** An engine instance exists. Any thread. */
    bool hasEngine() const noexcept { return engine.load(std::memory_order_acquire) != nullptr; }

    //==============================================================================================
    // Status and AutoDJ

    /** Message thread. The engine's status, never waiting for the engine: while the render thread
        holds it, the last status taken; without an instance, a default status with valid false.
        Delivers the background imports' finished callbacks first. */
    EngineStatus pollStatus();
    /** Message thread. Progress 0 to 1 of the current track as heard, from the status and the frames
        played. */
    double currentProgress();
    /** Render thread, at the end of the queue with AutoDJ on: moves the best next track to the front
        of the list, starts a new engine instance over the whole list and jumps to it with a fade-in.
        False when there is no candidate (or playback was stopped meanwhile); nothing changed then. */
    bool continueWithBestNext();
    /** List position of the best track to follow the record whose engine index is currentEngineIndex
        (else the first record), by Camelot key, tempo and energy closeness and a same-artist penalty;
        -1 when no other playable record exists. The earliest record wins a tie. */
    static int pickBestNext(const std::vector<TrackRecord>& list, int currentEngineIndex);

    //==============================================================================================
    // State. The main component reads these; it writes pluginHost once before audio starts.

    /** The track list in play order. Read under lockTracks() (see the class comment). */
    std::vector<TrackRecord> tracks;
    /** The library file's entries. Message thread only. */
    sarvel::TrackLibrary library;
    /** The library file last loaded or saved. Message thread only. */
    juce::File libraryPath;
    /** The current engine instance; null before the first rebuild. Used under the engine mutex;
        tested for null from any thread. */
    std::atomic<sarvel_engine*> engine{nullptr};
    /** The user's mix settings (message thread; change through setMixSettings). */
    MixSettings mixSettings;

    std::atomic<int> queueLength{0};            // tracks handed to the current instance
    std::atomic<bool> playing{false};           // playback is on
    std::atomic<bool> finished{false};          // the queue ended; the callback drains the ring
    std::atomic<int> underruns{0};              // blocks that found the ring short while playing
    std::atomic<std::int64_t> framesPlayed{0};  // output frames since the last rebuild
    std::atomic<int> fadeRemaining{0};          // frames of the latest fade-in not yet played
    std::atomic<int> fadeLength{353};           // fade-in length: 8 ms at the prepared rate
    std::atomic<bool> compressorReady{false};   // set by the first prepareToPlay
    PluginHost* pluginHost = nullptr;           // not owned; may stay null
    std::atomic<int> currentQueuePos{-1};       // engine queue position from the last status poll
    std::atomic<std::int64_t> legStartFrame{0}; // leg start frame from the last status poll
    std::atomic<bool> preparing{false};         // a play waits for its tracks to be decoded

  private:
    friend class EngineAdapterProbe; // the tests' look inside

    // The render thread's loop for one start of playback (its generation); ends on stop or at the
    // end of the queue.
    void renderLoop(std::uint64_t generation);
    // Render thread, engine mutex held: hands frames the instance rendered to the ring (after a jump:
    // empties it first and arms the fade-in), if the instance is still the current one.
    void deliver(sarvel_engine* instance, const float* frames, int count, bool jump);
    void deliverLocked(sarvel_engine* instance, const float* frames, int count, bool jump);
    // Swap mutex held: empties the ring and writes the frames after a jump, with the fade-in armed.
    void jumpRefill(const float* frames, int count);
    // Swap mutex held: writes the frames; right after an emptying a read still copying may hold a few
    // slots for a moment, so it retries briefly.
    void writeAll(const float* frames, int count);
    // Render thread: the queue ended (unless playback was stopped meanwhile).
    void endOfQueue(std::uint64_t generation);
    bool continueWithBestNext(std::uint64_t generation);
    bool isCurrent(std::uint64_t generation) const noexcept { return renderGeneration.load() == generation; }
    // Starts the render thread for a play (flags, instance start); any thread.
    void startPlayback();
    // Keeps a render thread that may still be finishing its engine call, to be joined once it ended.
    void retireRenderThread();
    void joinEndedRenderThreads(bool all);
    // Some record needs decoding before a build.
    bool needsDecoding() const;
    // Builds an instance from the decoded list and swaps it in; never waits for the engine mutex.
    void buildAndSwap(bool resetPosition);
    // Swap mutex held: makes the instance current; the replaced one waits for destruction.
    void swapIn(sarvel_engine* instance, int queued, bool resetPosition);
    // Engine mutex held: destroys the replaced instances.
    void destroyRetiredEngines();
    // Tries the engine mutex; destroys the replaced instances when it is free.
    void destroyRetiredEnginesIfFree();
    // Job thread: decodes what lacks samples (in list order, on the pool), then builds and swaps.
    void decodeAndBuild(bool resetPosition);
    // A play waiting for decoding starts on the first decoded tracks of the list: the instance is
    // built from them, and each further track is handed to it in list order as its decoding ends.
    struct EarlyStart
    {
        sarvel_engine* instance = nullptr; // built, swapped in and started; owned like any current one
        std::vector<std::string> paths;    // the records looked at so far, in list order
        std::vector<int> order;            // the instance's queue: engine indices in list order
        bool abandoned = false;            // the list changed under it, or nobody waits: a full build follows
        bool whole = false;                // every record of the list has been looked at
    };
    // Job thread: builds the early instance once enough of the list is decoded, or hands it what
    // has been decoded since; true when it has just been built (the caller starts playback).
    bool advanceEarlyStart(EarlyStart& early);
    // Posts a background build (decodeAndBuild).
    void postBuild(bool resetPosition);
    // Posts a job for the background job thread.
    void post(std::function<void()> job);
    void jobLoop();
    // Runs `call` on the message thread: at the next turn of the message loop or the next status
    // poll, whichever comes first; never once the adapter is gone.
    void onMessageThread(std::function<void()> call);
    void deliverFinishedWork();
    // Appends a decoded file as importFile does; false when a decoded record of its name is present.
    bool addImported(const juce::File& file, sarvel::SampleBuffer&& samples, double seconds,
                     sarvel::TrackAnalysis& stored);
    // Applies a seed element's analysis to the record of that file name; false when there is none.
    bool applySeed(const sarvel::JsonValue& element, const juce::String& pathText, sarvel::TrackAnalysis& stored);
    // Hands one record over to an instance; returns the engine index or -1.
    static int handOver(sarvel_engine* instance, const TrackRecord& record,
                        const sarvel::SampleBuffer& samples);
    // Builds a record from a library entry.
    static TrackRecord recordFromEntry(const sarvel::TrackAnalysis& entry);
    // The file a record's path names: absolute, or relative to the process's current directory (a
    // bare file name for a track that came from the cloud). A path that is not well-formed UTF-8
    // names none: an empty juce::File, which never exists and never decodes.
    static juce::File localFile(const std::string& path);

    // The Rubber Band stretcher: the application never asks for the phase vocoder.
    static constexpr int rubberBandKind = 1;

    juce::AudioFormatManager& formatManager;

    std::mutex engineMutex; // every engine call; taken first
    std::mutex statusMutex; // statusCache; inside the engine mutex or alone
    EngineStatus statusCache;
    std::mutex decodeMutex;          // one decode at a time; inside the engine mutex or alone
    mutable std::mutex tracksMutex;  // every write of `tracks`; inside the engine mutex or alone
    std::uint64_t tracksVersion = 0; // grows with every change of `tracks`; under tracksMutex
    std::mutex
        transportMutex; // the running/playing/finished transitions of play, stop and the end of the queue

    // Ring writes and emptyings, the current instance, the replaced instances and the render
    // generation; inside any other lock, never around one, and held only for a copy.
    std::mutex swapMutex;
    std::vector<sarvel_engine*> retiredEngines;     // replaced, not yet destroyed; under swapMutex
    std::atomic<std::uint64_t> renderGeneration{0}; // one per start; a pause moves it on (swapMutex)

    StereoFrameFifo ring{ringFrames};
    std::thread renderThread;
    std::shared_ptr<std::atomic<bool>> renderThreadEnded;
    struct EndingThread
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::vector<EndingThread> endingThreads; // paused threads finishing their call; transportMutex
    std::atomic<bool> startRequested{false}; // the render thread starts (or resumes) the instance
    std::atomic<bool> playWhenBuilt{false};  // a play waits for the background build
    // The early-started instance while its queue still grows, and how many tracks it holds: the
    // render thread asks it for nothing that would look past its queue's end (see renderLoop).
    std::atomic<sarvel_engine*> growingEngine{nullptr};
    std::atomic<int> growingQueued{0};
    std::atomic<int> earlyStarts{0}; // instances started before their whole list was decoded
    std::atomic<bool> afterJumpCushion{false};
    std::atomic<bool> running{false};
    std::atomic<bool> skipRequested{false};
    std::atomic<bool> mixNowRequested{false};
    std::atomic<bool> autoDJEnabled{false}; // mixSettings.autoDJ for the render thread
    // Stream index of the ring frame where the latest fade-in begins: the callback derives each
    // frame's gain from its index, so a fade armed during a block is neither lost nor applied to
    // frames from before the jump.
    std::atomic<std::uint64_t> fadeStartFrame{UINT64_MAX}; // none yet

    juce::dsp::Compressor<float> compressor;

    // The background job thread: decoding batches and builds, one job at a time, in order.
    std::mutex jobMutex;
    std::condition_variable jobWake;
    std::deque<std::function<void()>> jobs;
    std::thread jobThread;
    bool jobsClosing = false;                                  // under jobMutex
    std::atomic<int> backgroundJobs{0};                        // posted and not yet finished
    std::atomic<int> buildJobs{0};                             // builds posted and not yet swapped in
    std::atomic<bool> shuttingDown{false};                     // stops the decoding pool
    std::shared_ptr<int> lifeToken = std::make_shared<int>(0); // messages posted check it is alive
    std::mutex finishedMutex;                                  // finishedWork; alone
    std::vector<std::function<void()>> finishedWork;           // completions for the message thread
};
} // namespace tovanel
