/*
 * Checks calibration values against their slider ranges, finds a track again by path or file name,
 * and gives the reason a track cannot be calibrated. Each check returns a Chinese user-facing
 * text, and an empty string means there is nothing to report.
 */
#include "tovanel/Calibration.h"

#include "tovanel/Utf8Text.h"

#include <cmath>

namespace tovanel
{
bool CalibrationRange::contains(double value) const noexcept
{
    // A value a slider shows after rounding to its step still counts as inside.
    const double slack = step * 1.0e-6;
    return std::isfinite(value) && value >= minimum - slack && value <= maximum + slack;
}

CalibrationValues storedCalibration(const TrackRecord& record)
{
    const sarvel::Calibration& c = record.analysis.calibration;
    return {c.first_beat_offset_s, c.bpm_scale, c.nudge_ms, c.downbeat_beat};
}

namespace
{
juce::String rangeText(const CalibrationRange& r)
{
    // Ranges with a fractional step show one decimal and whole-step ranges show none, so 0.5 to 2
    // with a step of 0.01 reads "0.5–2.0".
    return juce::String(r.minimum, r.step < 1.0 ? 1 : 0) + utf8("–") +
           juce::String(r.maximum, r.step < 1.0 ? 1 : 0);
}

juce::String checkOne(const char* name, double value, const CalibrationRange& range)
{
    if (range.contains(value))
        return {};
    // NaN and infinities are shown as a word instead of a number.
    const juce::String shown = std::isfinite(value) ? juce::String(value, 3) : utf8("非数值");
    return utf8(name) + " " + shown + utf8(" 超出范围（") + rangeText(range) + utf8("）");
}
} // namespace

juce::String checkCalibration(const CalibrationValues& v)
{
    // All four checks are built, but only the first failure in this order is returned.
    for (const juce::String& problem :
         {checkOne("首拍偏移（秒）", v.firstBeatOffsetSec, calibrationRanges::firstBeatOffset),
          checkOne("BPM 比例", v.bpmScale, calibrationRanges::bpmScale),
          checkOne("Nudge（毫秒）", v.nudgeMs, calibrationRanges::nudge),
          checkOne("下拍点（拍）", static_cast<double>(v.downbeatBeat), calibrationRanges::downbeat)})
        if (problem.isNotEmpty())
            return problem;
    return {};
}

TrackIdentity trackIdentity(const TrackRecord& record)
{
    return {record.analysis.path, record.fileName};
}

int findTrackByIdentity(const std::vector<TrackRecord>& tracks, const TrackIdentity& identity)
{
    // Path takes precedence: the file name is searched only when the path is empty or no track has
    // it. An empty name matches nothing, and duplicate paths or names resolve to the lowest index.
    if (!identity.path.empty())
        for (std::size_t i = 0; i < tracks.size(); ++i)
            if (tracks[i].analysis.path == identity.path)
                return static_cast<int>(i);
    if (!identity.fileName.empty())
        for (std::size_t i = 0; i < tracks.size(); ++i)
            if (tracks[i].fileName == identity.fileName)
                return static_cast<int>(i);
    return -1;
}

juce::String calibrationRefusal(const TrackRecord& record)
{
    if (record.missing)
        return utf8("不在本机，不能校准");
    // Written as a negation so that NaN, which fails bpm > 0.0, is refused too.
    if (!(record.bpm > 0.0) || !std::isfinite(record.bpm))
        return utf8("没有速度（BPM），不能校准");
    return {};
}
} // namespace tovanel
