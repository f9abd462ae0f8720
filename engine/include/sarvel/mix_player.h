#pragma once

#include "sarvel/planner.h"
#include "sarvel/render.h"
#include "sarvel/track_analysis.h"
#include "sarvel/track_audio.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sarvel
{
// Tunables fixed for the life of one player. The handle interface always uses these
// defaults and only chooses the stretcher kind.
struct MixConfig
{
    int stretcherKind = 1;     // 1 Rubber Band, 0 phase vocoder
    int preBeats = 6;          // lead beats of the outgoing before a transition window
    int postBeats = 6;         // beats of the incoming rendered after the window
    int introBeats = 12;       // beats of the first track in non-leg mode
    double aheadSeconds = 8.0; // how far rendering runs ahead of the playhead
    int maxTransitions = 0;    // 0 or below: no limit
    bool legMode = true;       // false: transitions chained back to back
    bool autoDJ = false;       // the player appends its own next track at the end of the queue
};

// One rendered stretch of the mix buffer, in absolute output frames.
struct Leg
{
    uint64_t startFrame = 0;
    uint64_t endFrame = 0; // one past the last frame (for a transition: the later of both ends)
    bool isTransition = false;
    int queuePos = 0; // track played, or the outgoing track of a transition
    int beat = 0;     // beat of that track at startFrame
    uint64_t legStartFrame = 0;
    int legStartBeat = 0;
    int legQueuePos = 0;
    uint64_t windowStartFrame = 0; // transitions only
    uint64_t windowFrames = 0;     // transitions only
    int incomingBeat = 0;          // transitions: the incoming's beat at windowStartFrame
    int incomingQueuePos = 0;      // transitions: queuePos + 1
    int reportIndex = -1;          // transitions: index of its TransitionReport
};

// Where a frame of the mix lies: the beat boundary at or before it and whose beat it is.
struct LegLocation
{
    uint64_t frame = 0;
    int queuePos = 0;
    int beat = 0;
    uint64_t legStartFrame = 0;
    int legStartBeat = 0;
    bool inIncoming = false;
};

// The render-ahead mix player behind one engine handle. It keeps the mix rendered up to
// `aheadSeconds` beyond the playhead, at the master tempo of the first queued track, in
// legs of at most 16 beats with a planned transition at each track's mix-out beat.
// Not thread safe: the caller serialises every call. Refusals come back as answers,
// never as exceptions of its own (allocation failures do propagate).
class MixPlayer
{
  public:
    explicit MixPlayer(const MixConfig& config);

    // Appends a track, its analysis and the beat at which it is mixed in. No validation.
    void addTrack(TrackAudio&& track, TrackAnalysis&& analysis, int mixInBeat);

    // Replaces the play order (track indices). Entries outside the track list are never
    // read: the player treats them as the end of the queue.
    void setQueue(std::vector<int>&& order);

    // Whole beats from the track's first beat to its end; 0 for a tempo of 0 or below.
    int beatCount(int track) const;

    // Starts the mix once; nothing happens with an empty queue or track list, or when the
    // first queued entry is not a track.
    void start();

    // Renders ahead as needed and writes up to `frames` soft-clipped stereo frames to out.
    // Fewer than asked only when fewer are buffered (finally 0); the rest of out is left as
    // it was. A player that was never started answers 0.
    size_t pullFrames(float* out, size_t frames);

    // Drops everything buffered and transitions from the render position into the next
    // track with a 2-beat lead. False (nothing changed) when not started, finished, or
    // there is no next track.
    bool skipNow();

    // Transitions into the next track from the last beat boundary at or before the
    // playhead, with no lead. False (nothing changed) when refused.
    bool mixNow();

    // One-line status JSON of thirteen members, at most 1599 bytes, valid JSON whatever
    // the track names.
    std::string statusJson() const;

    // Frames rendered but not yet handed out, in seconds.
    double bufferedSeconds() const;

    // Internal steps, public for the tests that check them one by one.
    void planNext();
    bool pickNextTrack();
    void trimConsumed();
    bool renderNextLeg();
    bool renderNextTransition(int leadBeats, int postBeats);
    bool renderNextTransition() { return renderNextTransition(config.preBeats, config.postBeats); }
    bool locateLeg(uint64_t frame, LegLocation& location) const;

    // Frames held in the mix buffer (handed out or not).
    size_t bufferFrames() const { return mixBuffer.size() / 2; }

    MixConfig config;
    std::vector<TrackAudio> tracks;
    std::vector<TrackAnalysis> analyses;
    std::vector<int> mixInBeats;
    std::vector<int> queue;
    size_t queuePos = 0;
    int currentBeat = 0;
    std::vector<float> mixBuffer;
    uint64_t framesConsumed = 0;
    uint64_t framesDropped = 0;
    bool started = false;
    bool finished = false;
    std::vector<TransitionReport> reports;
    std::vector<std::string> recentArtists;
    double maxPullMs = 0.0;
    double masterBpm = 0.0;
    TransitionPlan nextPlan;
    int mixOutBeat = -1;
    uint64_t legStartFrame = 0;
    int legStartBeat = 0;
    std::vector<Leg> legs;

  private:
    int trackAt(size_t position) const;
    bool hasNextEntry() const;
    double masterBeatFrames() const;
    void appendPlainLeg(uint64_t startFrame, size_t frames, int beat);
    PieceJoin joinAtBufferEnd() const;
};

// The player's output stage: identity up to 0.95, then an exponential knee towards 1.0; NaN
// gives 0, so every frame handed out is finite and within [-1, 1].
float softClip(float x);
} // namespace sarvel
