#pragma once

#include "sarvel/sample_buffer.h"
#include "sarvel/track_analysis.h"

#include <string>
#include <vector>

namespace tovanel
{
/** One track as the application holds it: what the pages show, the engine's analysis record and, once
    decoded, the whole track. A plain value type, except that the decoded samples are an immutable
    buffer shared with every copy of the record and every engine instance that plays the track: a
    copy shares them, and giving a record new samples replaces its buffer. Texts are UTF-8. */
struct TrackRecord
{
    std::string path;     // full path of the local file; empty for a track that came from the cloud
    std::string fileName; // last path component: the key that matches a track across machines
    std::string title;    // also the name the engine knows the track by
    std::string artist;
    double durationSec = 0.0;  // after decoding, the decoded length
    double bpm = 0.0;          // the analysis tempo, without the calibration's scale
    double firstBeatSec = 0.0; // the analysis first beat, without the calibration's offsets
    std::string camelot;       // such as "6A"
    double energy = 0.0;       // 0 to 10 in analysed data
    double loudnessDb = -99.0; // -99: not measured
    int mixInBeat = 0;
    int mixOutBeat = 0;
    bool measured = false; // the beat grid was measured
    bool missing = false;  // the file is not on this machine or could not be decoded
    sarvel::TrackAnalysis analysis;
    sarvel::SampleBuffer samples; // interleaved stereo at 44,100 Hz; shared, never written
    int engineIndex = -1;         // index the current engine instance gave it; -1 before

    /** The engine can play it: it has samples and is not missing. */
    bool isPlayable() const noexcept { return !samples.empty() && !missing; }
};
} // namespace tovanel
