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

// Rendering at one master tempo, interleaved stereo at 44,100 Hz. These functions keep no
// state, only ever enlarge `mix` and add into it, and report no errors.
//
// Tempos: a tempo counts as usable when it is finite and between 10 and 1000 BPM; anything
// else (0 for a file imported without analysis, negative, NaN, or values no music has, whose
// blocks would take hundreds of megabytes) is treated as no tempo:
// - a track without a tempo has no beats: renderBeats and renderLeg write nothing for it;
//   as the incoming of a transition it plays whole and unstretched from its first beat to
//   its end; as the outgoing from beat 0 or below (the first track of a mix) it plays whole
//   with the window over its last frames; as the outgoing from a later beat it has already
//   been heard to its end and adds nothing, the incoming then entering at the window start
//   at once (the transition's lead is then not leadBeats × P frames);
// - without a usable master tempo, legs play unstretched at the track's own tempo, and a
//   transition is measured in the outgoing's beats (else the incoming's, else 120 BPM);
// - a transition into or out of a track without a tempo, or without a master tempo, is
//   never synced: the report says `fallback`.

// How a piece of a track meets what the buffer holds before it. Every stretched piece starts
// from a fresh stretcher, whose output cannot continue the previous piece's waveform; a piece
// that continues its track therefore renders a short head from the source just before its
// first beat and cross-fades from the previous piece into it over the frames before it, which
// both render from the same source positions.
enum class PieceJoin
{
    fresh,     // nothing of the track comes before: the piece is added from its first frame
    continues, // the buffer's frames just before the piece hold the end of this track's
               // previous piece and nothing else; they are cross-faded into the head
};

// The frames before a continuing piece that its head cross-fades (5.8 ms).
constexpr size_t pieceJoinFrames = 256;

// True for a tempo the renderer can place beats with: finite, 10 to 1000 BPM.
bool isUsableTempo(double bpm);

// Adds nearest(beats × source frames per beat) unstretched frames of `track` from beat
// `startBeat` into `mix` at `destFrame`, times gain[i] when `gain` is not empty (frames past
// its end keep full level). Returns the frame count, also when the source runs out (it
// reads as silence); 0 for a track without a tempo.
size_t renderBeats(std::vector<float>& mix, const TrackAudio& track, int startBeat, int beats,
                   size_t destFrame, const std::vector<float>& gain);

// Adds `beats` beats of `track` from `startBeat`, stretched to `masterBpm` by a stretcher of
// `stretcherKind` (1 Rubber Band, else phase vocoder), into `mix` at `destFrame`, in chunks
// of at most 16 beats; a ratio within 1e-9 of unity is copied without a stretcher. Chunks
// after the first continue the one before; the first continues what `mix` holds before
// destFrame when `join` says so. Returns the frames written from destFrame; 0 for beats <= 0.
size_t renderLeg(std::vector<float>& mix, const TrackAudio& track, int startBeat, int beats, double masterBpm,
                 size_t destFrame, int stretcherKind, PieceJoin join = PieceJoin::fresh);

// Where renderTransition places a transition inside what it appends: the outgoing lead comes
// first and the window, where the incoming enters, follows it. The player records legs with it.
struct TransitionGeometry
{
    size_t leadFrames = 0;
    size_t windowFrames = 0;
    long long outFirstFrame = 0; // first frame of an outgoing track without a tempo
};

// The geometry of renderTransition for these tracks, beats and master tempo.
TransitionGeometry transitionGeometry(const TrackAudio& out, int outStartBeat, const TrackAudio& in,
                                      int leadBeats, int windowBeats, double masterBpm);

// Renders one transition at the end of `mix`: `leadBeats` of the outgoing from
// `outStartBeat` and the window with its effect and fade-out, and the incoming from
// `inMixInBeat` through the window and `postBeats`, held on the master beat grid when the
// plan syncs. Fills `report` (its `index` stays the caller's). `disturbBeats` starts the
// incoming that many of its beats late, for testing the sync loop. Returns the incoming
// beat at which the incoming continues: inMixInBeat + window + postBeats. Lead and post
// beats count from 0 to 2^24. With `join` continues the outgoing's lead joins the end of
// the outgoing's previous piece in `mix`.
int renderTransition(std::vector<float>& mix, const TrackAudio& out, int outStartBeat, const TrackAudio& in,
                     int inMixInBeat, int leadBeats, int postBeats, const TransitionPlan& plan,
                     double disturbBeats, double masterBpm, TransitionReport& report, int stretcherKind,
                     PieceJoin join = PieceJoin::fresh);
} // namespace sarvel
