#pragma once

#include "tovanel/TrackRecord.h"

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace tovanel
{
/** The four values of a beat-grid calibration as the settings page edits them. */
struct CalibrationValues
{
    double firstBeatOffsetSec = 0.0;
    double bpmScale = 1.0;
    double nudgeMs = 0.0;
    int downbeatBeat = 0;
};

/** The range and step the page allows for one calibration value. */
struct CalibrationRange
{
    double minimum;
    double maximum;
    double step;
    bool contains(double value) const noexcept;
};

/** Ranges of the four values, in the order first-beat offset, BPM scale, nudge, downbeat. */
namespace calibrationRanges
{
constexpr CalibrationRange firstBeatOffset{-1.0, 1.0, 0.001};
constexpr CalibrationRange bpmScale{0.9, 1.1, 0.001};
constexpr CalibrationRange nudge{-100.0, 100.0, 1.0};
constexpr CalibrationRange downbeat{0.0, 7.0, 1.0};
} // namespace calibrationRanges

/** The stored calibration of a record as the four values. */
CalibrationValues storedCalibration(const TrackRecord& record);

/** Empty when every value is finite and inside its range; otherwise a Chinese text naming the first
    value that is not, for the status line or the page. */
juce::String checkCalibration(const CalibrationValues& values);

/** What identifies a track across reorders, imports and merges: its library path (its key in the
    library), and its file name, which a re-import of the same file keeps when the path changes. */
struct TrackIdentity
{
    std::string path;
    std::string fileName;
    bool empty() const noexcept { return path.empty() && fileName.empty(); }
};

TrackIdentity trackIdentity(const TrackRecord& record);

/** The list position of the track with this identity: the first record with the same library path,
    else the first with the same file name; -1 when none (and for an empty identity). */
int findTrackByIdentity(const std::vector<TrackRecord>& tracks, const TrackIdentity& identity);

/** Why a calibration cannot be applied to this record (it is not on this machine, or it has no tempo),
    or empty when it can. */
juce::String calibrationRefusal(const TrackRecord& record);
} // namespace tovanel
