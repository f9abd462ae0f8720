#pragma once

#include "sarvel/planner.h"
#include "sarvel/track_audio.h"

#include <cstddef>
#include <string>
#include <vector>

namespace sarvel
{
// One measured incoming beat of a synced transition.
struct BeatError
{
    int beat = 0;             // counted from the incoming's mix-in beat; 1 = first beat after it
    double error_beats = 0.0; // distance from its place on the master grid, in master beats; + = late
    double rate = 0.0;        // stretch ratio set after this beat
    bool jumped = false;      // this beat triggered a source jump
};

// The record of one rendered transition. Callers hand in a fresh report with `index` set.
struct TransitionReport
{
    int index = 0;
    std::string from;
    std::string to;
    std::string mode;
    std::string type;
    int window_beats = 6;
    double rate_center = 1.0;
    double rate_final = 1.0;
    std::vector<BeatError> beat_errors;
    double max_abs_error_beats = 0.0;
    int jump_corrections = 0;
    bool fallback = false;
    double span_beats = 0.0;
};

// Adds nearest(beats × source frames per beat) unstretched frames of `track` from beat
// `startBeat` into `mix` at `destFrame`, times gain[i] when `gain` is not empty. Returns
// the frame count, also when the source runs out (it reads as silence).
size_t renderBeats(std::vector<float>& mix, const TrackAudio& track, int startBeat, int beats, size_t destFrame,
                   const std::vector<float>& gain);

// Adds `beats` beats of `track` from `startBeat`, stretched to `masterBpm`, into `mix` at
// `destFrame`, in chunks of at most 16 beats. Returns the frames written.
size_t renderLeg(std::vector<float>& mix, const TrackAudio& track, int startBeat, int beats, double masterBpm,
                 size_t destFrame, int stretcherKind);

// Renders one transition at the end of `mix` and fills `report`. Returns the incoming beat
// at which the incoming continues: inMixInBeat + window + postBeats.
int renderTransition(std::vector<float>& mix, const TrackAudio& out, int outStartBeat, const TrackAudio& in,
                     int inMixInBeat, int leadBeats, int postBeats, const TransitionPlan& plan,
                     double disturbBeats, double masterBpm, TransitionReport& report, int stretcherKind);
} // namespace sarvel
