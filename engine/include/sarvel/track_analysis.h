#pragma once

#include "sarvel/json.h"

#include <string>
#include <vector>

namespace sarvel
{
// One section of a track, counted in beats from beat 0 at `first_beat_s`.
struct Segment
{
    std::string kind; // "intro", "verse", "chorus", "interlude" or "outro"
    int start_beat = 0;
    int end_beat = 0;    // the beat after its last beat
    double energy = 0.0; // 0 to 10
};

// The user's correction of a track's beat grid; it applies whatever the value of `manual`.
struct Calibration
{
    bool manual = false;
    double first_beat_offset_s = 0.0; // added to first_beat_s
    double bpm_scale = 1.0;           // multiplies bpm
    double nudge_ms = 0.0;            // a further shift of beat 0
    int downbeat_beat = 0;            // carried, not used by the engine
};

// The analysis record of one track; each field is named after its JSON key. A plain value type.
struct TrackAnalysis
{
    std::string path; // identity of the track in the library
    std::string title;
    std::string artist;
    double duration_s = 0.0;
    bool has_bpm = false;
    double bpm = 0.0;
    double bpm_confidence = 0.0;
    double first_beat_s = 0.0;
    std::string camelot;
    double key_confidence = 0.0;
    double energy = 0.0;
    double loudness_db = -99.0; // -99: not measured
    std::vector<Segment> segments;
    int mix_in_beat = 0;
    int mix_out_beat = 0; // below 1: not set
    double low_in = 0.0;
    double low_out = 0.0;
    int analyser_version = 0;
    Calibration calibration;
    std::string source = "local";
};

// The effective beat grid of a record.
struct BeatGrid
{
    double bpm = 0.0;
    double firstBeatSec = 0.0;
    double sampleRate = 44100.0;
};

// True when the record's beat grid was measured: `has_bpm` set and `analyser_version` 2 or more.
bool hasMeasuredGrid(const TrackAnalysis& record);

// The record's grid with its calibration applied: bpm × bpm_scale, beat 0 at
// first_beat_s + first_beat_offset_s + nudge_ms / 1000, at 44100 Hz.
BeatGrid effectiveGrid(const TrackAnalysis& record);

// The record as a JSON object holding all 20 keys in their fixed order.
JsonValue analysisToJson(const TrackAnalysis& record);

// Overwrites the fields of `record` that `value` supplies with the right kind; the segment list is
// always replaced. False, with the record untouched, when `value` is not an object; otherwise true
// exactly when the record's path is not empty afterwards. Integer fields are truncated toward zero
// and clamped to the 32-bit range.
bool analysisFromJson(const JsonValue& value, TrackAnalysis& record);

// Parses a Camelot code ("6A", "06A", "12B"): number 1 to 12, minor for A, major for B.
// False for anything else; `minor` is only written on success.
bool parseCamelot(const std::string& code, int& number, bool& minor);

// Key compatibility score: 40 same key, 30 relative major/minor, 20 adjacent number with the same
// letter, 0 otherwise or when either code is invalid.
int camelotCompatibility(const std::string& a, const std::string& b);

// Folds a positive tempo ratio into [0.66, 1.5] by halving and doubling. Values of 0 or below and
// non-finite values (NaN, infinities) come back unchanged.
double foldTempoRatio(double ratio);

// The first segment with start_beat <= beat < end_beat, or null. Valid until the record changes.
const Segment* segmentAtBeat(const TrackAnalysis& record, int beat);

// The energy of the first segment of this kind, or -1.0 when there is none.
double segmentEnergy(const TrackAnalysis& record, const std::string& kind);
} // namespace sarvel
