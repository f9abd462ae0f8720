/*
 * Converts a track's analysis record to and from JSON and answers questions about it: whether its
 * grid was measured, the grid after calibration, Camelot key compatibility, tempo-ratio folding
 * and segment lookup. Reading is lenient: a member is copied only when it is present with the
 * expected JSON type, so a missing or mistyped one keeps the record's earlier value. Numbers bound
 * for int fields pass through a clamping truncation. Writing emits every field, defaults included.
 */
#include "sarvel/track_analysis.h"

#include <climits>
#include <cmath>

namespace sarvel
{
namespace
{
JsonValue makeString(const std::string& text)
{
    JsonValue value;
    value.type = JsonValue::String;
    value.str = text;
    return value;
}

JsonValue makeNumber(double x)
{
    JsonValue value;
    value.type = JsonValue::Number;
    value.number = x;
    return value;
}

JsonValue makeBool(bool b)
{
    JsonValue value;
    value.type = JsonValue::Bool;
    value.boolean = b;
    return value;
}

// Truncates toward zero; numbers beyond the 32-bit range would make the conversion undefined, so
// they are clamped to it.
int toInt(double x)
{
    // NaN would fail both range checks below, so it becomes 0. As an example, 1e12 gives INT_MAX
    // and -2.7 gives -2.
    if (std::isnan(x))
        return 0;
    if (x >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (x <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(x);
}

// A member present with the wrong type counts as absent, which is why the read helpers then leave
// their field as it was.
const JsonValue* findOfType(const JsonValue& object, const std::string& key, JsonValue::Type type)
{
    const JsonValue* member = object.find(key);
    return member != nullptr && member->type == type ? member : nullptr;
}

void readString(const JsonValue& object, const std::string& key, std::string& field)
{
    if (const JsonValue* member = findOfType(object, key, JsonValue::String))
        field = member->str;
}

void readNumber(const JsonValue& object, const std::string& key, double& field)
{
    if (const JsonValue* member = findOfType(object, key, JsonValue::Number))
        field = member->number;
}

void readInt(const JsonValue& object, const std::string& key, int& field)
{
    if (const JsonValue* member = findOfType(object, key, JsonValue::Number))
        field = toInt(member->number);
}

void readBool(const JsonValue& object, const std::string& key, bool& field)
{
    if (const JsonValue* member = findOfType(object, key, JsonValue::Bool))
        field = member->boolean;
}

// Any member that is missing or mistyped keeps Segment's default.
Segment segmentFromJson(const JsonValue& value)
{
    Segment segment;
    readString(value, "kind", segment.kind);
    readInt(value, "start_beat", segment.start_beat);
    readInt(value, "end_beat", segment.end_beat);
    readNumber(value, "energy", segment.energy);
    return segment;
}

// A calibration member that is present but of the wrong kind resets its field rather than leaving
// it, unlike the top-level fields.
void readCalibration(const JsonValue& object, Calibration& calibration)
{
    // For example, a bpm_scale given as a string sets the scale to 1.0. A downbeat_beat of 3.8
    // becomes 3.
    if (const JsonValue* member = object.find("manual"))
        calibration.manual = member->type == JsonValue::Bool && member->boolean;
    if (const JsonValue* member = object.find("first_beat_offset_s"))
        calibration.first_beat_offset_s = member->type == JsonValue::Number ? member->number : 0.0;
    if (const JsonValue* member = object.find("bpm_scale"))
        calibration.bpm_scale = member->type == JsonValue::Number ? member->number : 1.0;
    if (const JsonValue* member = object.find("nudge_ms"))
        calibration.nudge_ms = member->type == JsonValue::Number ? member->number : 0.0;
    if (const JsonValue* member = object.find("downbeat_beat"))
        calibration.downbeat_beat = member->type == JsonValue::Number ? toInt(member->number) : 0;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}
} // namespace

bool hasMeasuredGrid(const TrackAnalysis& record)
{
    // Both conditions are needed: a record that has a tempo but comes from an analyser version
    // below 2 counts as unmeasured.
    return record.has_bpm && record.analyser_version >= 2;
}

BeatGrid effectiveGrid(const TrackAnalysis& record)
{
    BeatGrid grid;
    // Example: bpm 120 with bpm_scale 0.5 gives 60. A first beat at 0.5 s, an offset of 0.1 s and
    // a nudge of 20 ms give 0.62 s.
    grid.bpm = record.bpm * record.calibration.bpm_scale;
    grid.firstBeatSec =
        (record.first_beat_s + record.calibration.first_beat_offset_s) + record.calibration.nudge_ms / 1000.0;
    grid.sampleRate = 44100.0;
    return grid;
}

JsonValue analysisToJson(const TrackAnalysis& record)
{
    JsonValue object;
    object.set("path", makeString(record.path));
    object.set("title", makeString(record.title));
    object.set("artist", makeString(record.artist));
    object.set("duration_s", makeNumber(record.duration_s));
    object.set("has_bpm", makeBool(record.has_bpm));
    object.set("bpm", makeNumber(record.bpm));
    object.set("bpm_confidence", makeNumber(record.bpm_confidence));
    object.set("first_beat_s", makeNumber(record.first_beat_s));
    object.set("camelot", makeString(record.camelot));
    object.set("key_confidence", makeNumber(record.key_confidence));
    object.set("energy", makeNumber(record.energy));
    object.set("loudness_db", makeNumber(record.loudness_db));

    // Each segment becomes an object. Its beats are written as numbers and are read back through
    // segmentFromJson and toInt.
    std::vector<JsonValue> segments;
    segments.reserve(record.segments.size());
    for (const Segment& segment : record.segments)
    {
        JsonValue item;
        item.set("kind", makeString(segment.kind));
        item.set("start_beat", makeNumber(segment.start_beat));
        item.set("end_beat", makeNumber(segment.end_beat));
        item.set("energy", makeNumber(segment.energy));
        segments.push_back(std::move(item));
    }
    object.set("segments", JsonValue(std::move(segments)));

    object.set("mix_in_beat", makeNumber(record.mix_in_beat));
    object.set("mix_out_beat", makeNumber(record.mix_out_beat));
    object.set("low_in", makeNumber(record.low_in));
    object.set("low_out", makeNumber(record.low_out));
    object.set("analyser_version", makeNumber(record.analyser_version));

    JsonValue calibration;
    calibration.set("manual", makeBool(record.calibration.manual));
    calibration.set("first_beat_offset_s", makeNumber(record.calibration.first_beat_offset_s));
    calibration.set("bpm_scale", makeNumber(record.calibration.bpm_scale));
    calibration.set("nudge_ms", makeNumber(record.calibration.nudge_ms));
    calibration.set("downbeat_beat", makeNumber(record.calibration.downbeat_beat));
    object.set("calibration", std::move(calibration));

    object.set("source", makeString(record.source));
    return object;
}

bool analysisFromJson(const JsonValue& value, TrackAnalysis& record)
{
    // Non-object input fails and leaves the record untouched.
    if (value.type != JsonValue::Object)
        return false;

    readString(value, "path", record.path);
    readString(value, "title", record.title);
    readString(value, "artist", record.artist);
    readNumber(value, "duration_s", record.duration_s);
    readBool(value, "has_bpm", record.has_bpm);
    readNumber(value, "bpm", record.bpm);
    readNumber(value, "bpm_confidence", record.bpm_confidence);
    readNumber(value, "first_beat_s", record.first_beat_s);
    readString(value, "camelot", record.camelot);
    readNumber(value, "key_confidence", record.key_confidence);
    readNumber(value, "energy", record.energy);
    readNumber(value, "loudness_db", record.loudness_db);

    // Segments are cleared even when the member is absent or not an array, unlike the scalar
    // fields, so segments already in the record never survive a read.
    record.segments.clear();
    if (const JsonValue* segments = findOfType(value, "segments", JsonValue::Array))
    {
        record.segments.reserve(segments->items.size());
        for (const JsonValue& item : segments->items)
            record.segments.push_back(segmentFromJson(item));
    }

    readInt(value, "mix_in_beat", record.mix_in_beat);
    readInt(value, "mix_out_beat", record.mix_out_beat);
    readNumber(value, "low_in", record.low_in);
    readNumber(value, "low_out", record.low_out);
    readInt(value, "analyser_version", record.analyser_version);

    // A calibration member that is not an object leaves the record's calibration as it was.
    if (const JsonValue* calibration = findOfType(value, "calibration", JsonValue::Object))
        readCalibration(*calibration, record.calibration);

    readString(value, "source", record.source);
    // Success needs a non-empty path, taken from the text or already held by the record when the
    // text has none.
    return !record.path.empty();
}

bool parseCamelot(const std::string& code, int& number, bool& minor)
{
    // Accepts one or two digits followed by A (minor) or B (major). So "8A" gives 8 minor and
    // "12B" gives 12 major, while "0A", "13B", "1C" and "A1" fail. number may already be
    // overwritten when false is returned.
    if (code.size() != 2 && code.size() != 3)
        return false;
    number = 0;
    std::size_t i = 0;
    while (i < code.size() && isDigit(code[i]))
    {
        number = number * 10 + (code[i] - '0');
        ++i;
    }
    // The digits must stop exactly at the last character, so the letter is the only non-digit.
    // "1A2" stops at index 1 and fails.
    if (i != code.size() - 1 || number < 1 || number > 12)
        return false;
    const char letter = code.back();
    if (letter == 'A')
        minor = true;
    else if (letter == 'B')
        minor = false;
    else
        return false;
    return true;
}

int camelotCompatibility(const std::string& a, const std::string& b)
{
    int numberA = 0;
    int numberB = 0;
    bool minorA = false;
    bool minorB = false;
    if (!parseCamelot(a, numberA, minorA) || !parseCamelot(b, numberB, minorB))
        return 0;
    // An unparsable code scores 0. The same number scores 40 with the same letter and 30 with the
    // other letter. A neighbouring number with the same letter scores 20: 8A and 9A, or 12B and 1B
    // (distance 11). 8A and 9B score 0.
    if (numberA == numberB)
        return minorA == minorB ? 40 : 30;
    const int distance = numberA > numberB ? numberA - numberB : numberB - numberA;
    // 12 and 1 are neighbours on the wheel.
    if ((distance == 1 || distance == 11) && minorA == minorB)
        return 20;
    return 0;
}

double foldTempoRatio(double ratio)
{
    // Halving an infinity never ends, and NaN has no place on the scale.
    if (ratio <= 0.0 || !std::isfinite(ratio))
        return ratio;
    // For positive finite input the result always lands in [0.66, 1.5]. Halving anything above 1.5
    // stays above 0.75, and doubling anything below 0.66 stays below 1.32. For example, 2.4 gives
    // 1.2, and 0.3 goes to 0.6 and then 1.2.
    while (ratio > 1.5)
        ratio *= 0.5;
    while (ratio < 0.66)
        ratio *= 2.0;
    return ratio;
}

const Segment* segmentAtBeat(const TrackAnalysis& record, int beat)
{
    // end_beat is exclusive, so beat 16 misses a segment of [0, 16). When segments overlap, the
    // first in the list wins.
    for (const Segment& segment : record.segments)
        if (segment.start_beat <= beat && beat < segment.end_beat)
            return &segment;
    return nullptr;
}

double segmentEnergy(const TrackAnalysis& record, const std::string& kind)
{
    // The first segment of the kind decides the answer. -1.0 is returned when no segment has that
    // kind.
    for (const Segment& segment : record.segments)
        if (segment.kind == kind)
            return segment.energy;
    return -1.0;
}
} // namespace sarvel
