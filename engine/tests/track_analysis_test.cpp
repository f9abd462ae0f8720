/*
 * Tests the track-analysis record's JSON reading and writing, and the helpers that derive a beat
 * grid, Camelot key scores, folded tempo ratios and section lookups from it. Reading goes text,
 * then parse(), then analysisFromJson into a record. Writing goes analysisToJson, then writeJson.
 * The round-trip tests chain both directions. The table suite starts every case from fullRecord()
 * and compares with expectSameRecord, so each case states only the fields it expects to change.
 */
#include "sarvel/track_analysis.h"

#include "analysis_fixtures.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>

using sarvel::JsonValue;
using sarvel::Segment;
using sarvel::TrackAnalysis;
using sarvel::fixtures::expectSameRecord;
using sarvel::fixtures::fullRecord;

namespace
{
// Records a test failure with the error and input if parseJson fails, but still returns the value,
// so the caller gets whatever parseJson left in it.
JsonValue parse(const std::string& text)
{
    JsonValue value;
    std::string error;
    EXPECT_TRUE(sarvel::parseJson(text, value, error)) << error << " in " << text;
    return value;
}

// The twenty top-level keys in the order analysisToJson must emit them.
// WrittenObjectHasAllKeysInOrder compares by index against the hard-coded count 20, so a new field
// needs its key inserted here in position and both counts updated.
const char* const kKeyOrder[] = {
    "path",   "title",          "artist",           "duration_s",  "has_bpm",
    "bpm",    "bpm_confidence", "first_beat_s",     "camelot",     "key_confidence",
    "energy", "loudness_db",    "segments",         "mix_in_beat", "mix_out_beat",
    "low_in", "low_out",        "analyser_version", "calibration", "source"};
} // namespace

// Besides the path, the read record must equal a default one. The non-zero defaults (-99 dB
// loudness, bpm_scale 1, source "local") are also checked by value.
TEST(TrackAnalysis, OnlyPathGivesEveryDefault)
{
    TrackAnalysis r;
    EXPECT_TRUE(sarvel::analysisFromJson(parse(R"({"path":"a.mp3"})"), r));
    TrackAnalysis expected;
    expected.path = "a.mp3";
    expectSameRecord(r, expected);
    EXPECT_EQ(r.loudness_db, -99.0);
    EXPECT_EQ(r.calibration.bpm_scale, 1.0);
    EXPECT_EQ(r.source, "local");
}

TEST(TrackAnalysis, WithoutPathAnswersFalseButFillsTheRecord)
{
    TrackAnalysis r;
    // analysisFromJson answers false without a usable path, yet it still copies the other members
    // it could read.
    EXPECT_FALSE(sarvel::analysisFromJson(parse(R"({"title":"t","bpm":120})"), r));
    EXPECT_EQ(r.title, "t");
    EXPECT_EQ(r.bpm, 120.0);
    // An empty string and a non-string path both count as no path.
    EXPECT_FALSE(sarvel::analysisFromJson(parse(R"({"path":""})"), r));
    EXPECT_FALSE(sarvel::analysisFromJson(parse(R"({"path":7})"), r));
}

TEST(TrackAnalysis, NonObjectLeavesRecordUntouched)
{
    // Even an array whose element has a path is rejected before any field changes.
    for (const char* text : {"null", "[]", "[{\"path\":\"a\"}]", "\"a\"", "1", "true"})
    {
        TrackAnalysis r = fullRecord();
        EXPECT_FALSE(sarvel::analysisFromJson(parse(text), r)) << text;
        expectSameRecord(r, fullRecord());
    }
}

TEST(TrackAnalysis, RoundTripKeepsEveryField)
{
    const TrackAnalysis original = fullRecord();
    // Indent -1 gives compact output and 2 gives indented output; both must read back the same.
    for (int indent : {-1, 2})
    {
        const std::string text = sarvel::writeJson(sarvel::analysisToJson(original), indent);
        TrackAnalysis back;
        // A stale segment proves reading replaces the segment list rather than appending to it.
        back.segments = {{"stale", 1, 2, 3}};
        EXPECT_TRUE(sarvel::analysisFromJson(parse(text), back));
        expectSameRecord(back, original);
    }
}

// Written numbers keep six decimals: 128/3 = 42.666666… comes back as 42.666667, and 1e-7 comes
// back as 0.
TEST(TrackAnalysis, RoundTripRoundsToSixDecimals)
{
    TrackAnalysis r;
    r.path = "p";
    r.bpm = 128.0 / 3.0;
    r.first_beat_s = 1e-7;
    TrackAnalysis back;
    ASSERT_TRUE(sarvel::analysisFromJson(parse(sarvel::writeJson(sarvel::analysisToJson(r), -1)), back));
    EXPECT_EQ(back.bpm, 42.666667);
    EXPECT_EQ(back.first_beat_s, 0.0);
}

// NaN and infinities are written as null. Reading null keeps the field's default, so bpm and
// energy return as 0.
TEST(TrackAnalysis, NonFiniteNumbersRoundTripAsNullAndKeepDefaults)
{
    TrackAnalysis r;
    r.path = "p";
    r.bpm = std::numeric_limits<double>::quiet_NaN();
    r.energy = std::numeric_limits<double>::infinity();
    r.calibration.bpm_scale = -std::numeric_limits<double>::infinity();
    const std::string text = sarvel::writeJson(sarvel::analysisToJson(r), -1);
    EXPECT_NE(text.find(R"("bpm":null)"), std::string::npos);
    TrackAnalysis back;
    ASSERT_TRUE(sarvel::analysisFromJson(parse(text), back));
    EXPECT_EQ(back.bpm, 0.0);
    EXPECT_EQ(back.energy, 0.0);
    EXPECT_EQ(back.calibration.bpm_scale, 1.0); // a present member of the wrong kind resets it
}

TEST(TrackAnalysis, WrittenObjectHasAllKeysInOrder)
{
    TrackAnalysis empty;
    // Both the all-default record and the full one must give the same key layout.
    for (const TrackAnalysis& r : {empty, fullRecord()})
    {
        const JsonValue object = sarvel::analysisToJson(r);
        ASSERT_EQ(object.type, JsonValue::Object);
        ASSERT_EQ(object.members.size(), 20u);
        for (std::size_t i = 0; i < 20; ++i)
            EXPECT_EQ(object.members[i].first, kKeyOrder[i]);
        const JsonValue* calibration = object.find("calibration");
        ASSERT_NE(calibration, nullptr);
        ASSERT_EQ(calibration->members.size(), 5u);
        const char* calibrationKeys[] = {"manual", "first_beat_offset_s", "bpm_scale", "nudge_ms",
                                         "downbeat_beat"};
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_EQ(calibration->members[i].first, calibrationKeys[i]);
    }
    // Whole numbers print with no decimal part (0, -99, 1), and the default record prints an empty
    // segment array.
    EXPECT_EQ(
        sarvel::writeJson(sarvel::analysisToJson(empty), -1),
        R"({"path":"","title":"","artist":"","duration_s":0,"has_bpm":false,"bpm":0,"bpm_confidence":0,)"
        R"("first_beat_s":0,"camelot":"","key_confidence":0,"energy":0,"loudness_db":-99,"segments":[],)"
        R"("mix_in_beat":0,"mix_out_beat":0,"low_in":0,"low_out":0,"analyser_version":0,)"
        R"("calibration":{"manual":false,"first_beat_offset_s":0,"bpm_scale":1,"nudge_ms":0,)"
        R"("downbeat_beat":0},"source":"local"})");
    // find points into the temporary returned by analysisToJson, so the segment array is moved out
    // before that temporary dies at the end of the statement.
    const JsonValue segments = std::move(*sarvel::analysisToJson(fullRecord()).find("segments"));
    // A fractional number prints with six decimals, as 8.25 becomes 8.250000.
    EXPECT_EQ(sarvel::writeJson(segments.items[1], -1),
              R"({"kind":"chorus","start_beat":16,"end_beat":48,"energy":8.250000})");
}

// Each case reads a JSON object into a copy of fullRecord() and checks what it changed.
struct ReadCase
{
    // Used by the name generator as the test's name, so it must be unique and valid as a gtest
    // name.
    const char* name;
    const char* json;
    std::function<void(TrackAnalysis&)> expectChange; // applied to fullRecord() gives the expected result
};

// gtest calls this to print the parameter in failure messages, showing the input JSON instead of
// raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.json;
}

class TrackAnalysisRead : public ::testing::TestWithParam<ReadCase>
{
};

TEST_P(TrackAnalysisRead, ChangesOnlyWhatItShould)
{
    const ReadCase& c = GetParam();
    TrackAnalysis r = fullRecord();
    // The result is ignored because most cases have no path; only the changed fields matter here.
    sarvel::analysisFromJson(parse(c.json), r);
    TrackAnalysis expected = fullRecord();
    // Reading any object empties the segment list first.
    expected.segments.clear();
    c.expectChange(expected);
    expectSameRecord(r, expected);
}

// The cases show several rules. Top-level members of the wrong kind leave the field alone, while
// wrong-kind calibration members reset it to its default. Numbers read into ints truncate toward
// zero, then clamp to int range. The first of duplicate keys wins. Keys match case-sensitively.
const ReadCase kReadCases[] = {
    {"WrongKindsLeaveTopLevelFields",
     R"({"path":1,"title":null,"artist":[],"duration_s":"1","has_bpm":1,"bpm":"126","bpm_confidence":true,)"
     R"("first_beat_s":{},"camelot":6,"key_confidence":null,"energy":"9","loudness_db":false,)"
     R"("mix_in_beat":"4","mix_out_beat":null,"low_in":"x","low_out":[1],"analyser_version":"2","source":0})",
     [](TrackAnalysis&) {}},
    {"HasBpmFromBoolOnly", R"({"has_bpm":false})", [](TrackAnalysis& r) { r.has_bpm = false; }},
    {"IntegerTruncatesUp", R"({"mix_in_beat":12.9})", [](TrackAnalysis& r) { r.mix_in_beat = 12; }},
    {"IntegerTruncatesTowardZero", R"({"mix_in_beat":-3.7})", [](TrackAnalysis& r) { r.mix_in_beat = -3; }},
    {"IntegerClampsHigh", R"({"mix_out_beat":1e12})", [](TrackAnalysis& r) { r.mix_out_beat = INT_MAX; }},
    {"IntegerClampsLow", R"({"mix_out_beat":-1e300})", [](TrackAnalysis& r) { r.mix_out_beat = INT_MIN; }},
    {"IntegerAtTheEdge", R"({"analyser_version":2147483647.9})",
     [](TrackAnalysis& r) { r.analyser_version = INT_MAX; }},
    {"IntegerJustInside", R"({"analyser_version":-2147483648})",
     [](TrackAnalysis& r) { r.analyser_version = INT_MIN; }},
    {"DuplicateKeyFirstWins", R"({"title":"first","title":"second"})",
     [](TrackAnalysis& r) { r.title = "first"; }},
    {"SegmentsNotAnArray", R"({"segments":{"kind":"intro"}})", [](TrackAnalysis&) {}},
    {"SegmentNotAnObject", R"({"segments":[5]})", [](TrackAnalysis& r) { r.segments = {Segment{}}; }},
    {"SegmentWrongKinds", R"({"segments":[{"kind":1,"start_beat":"2","end_beat":null,"energy":"3"}]})",
     [](TrackAnalysis& r) { r.segments = {Segment{}}; }},
    {"SegmentValues", R"({"segments":[{"energy":4.5,"end_beat":8.9,"kind":"verse","start_beat":-0.5},{}]})",
     [](TrackAnalysis& r) {
         // start_beat -0.5 truncates to 0 and end_beat 8.9 truncates to 8. The empty object gives
         // a default Segment. Member order in the input does not matter.
         r.segments = {{"verse", 0, 8, 4.5}, {}};
     }},
    {"SegmentBeatClamped", R"({"segments":[{"start_beat":-1e20,"end_beat":1e20}]})",
     [](TrackAnalysis& r) {
         // ±1e20 clamps to INT_MIN and INT_MAX, while the absent kind and energy take their
         // defaults.
         r.segments = {{"", INT_MIN, INT_MAX, 0}};
     }},
    {"CalibrationWrongKindsReset",
     R"({"calibration":{"manual":1,"first_beat_offset_s":"1","bpm_scale":"1.1","nudge_ms":null,"downbeat_beat":"3"}})",
     [](TrackAnalysis& r) { r.calibration = sarvel::Calibration{}; }},
    {"CalibrationAbsentMembersStay", R"({"calibration":{"bpm_scale":2}})",
     [](TrackAnalysis& r) { r.calibration.bpm_scale = 2; }},
    {"CalibrationManualFalse", R"({"calibration":{"manual":false,"downbeat_beat":7.9}})",
     [](TrackAnalysis& r)
     {
         r.calibration.manual = false;
         // 7.9 truncates to 7. Absent calibration members keep their fullRecord values.
         r.calibration.downbeat_beat = 7;
     }},
    {"CalibrationNotAnObject", R"({"calibration":[{"manual":false}]})", [](TrackAnalysis&) {}},
    {"CalibrationNull", R"({"calibration":null})", [](TrackAnalysis&) {}},
    {"ExtraKeysIgnored", R"({"filename":"x.mp3","seed":true,"PATH":"y"})", [](TrackAnalysis&) {}},
};

INSTANTIATE_TEST_SUITE_P(Table, TrackAnalysisRead, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase>& info)
                         { return std::string(info.param.name); });

// effectiveGrid applies the calibration whether or not manual is set. bpm becomes 126 × 0.5 = 63.
// The first beat becomes 0.5 + 0.25 + 20 ms = 0.77 s.
TEST(TrackAnalysis, EffectiveGridAppliesCalibrationWhateverManual)
{
    for (bool manual : {true, false})
    {
        TrackAnalysis r;
        r.first_beat_s = 0.5;
        r.bpm = 126;
        r.calibration.manual = manual;
        r.calibration.first_beat_offset_s = 0.25;
        r.calibration.nudge_ms = 20;
        r.calibration.bpm_scale = 0.5;
        const sarvel::BeatGrid grid = sarvel::effectiveGrid(r);
        EXPECT_DOUBLE_EQ(grid.bpm, 63.0);
        EXPECT_NEAR(grid.firstBeatSec, 0.77, 1e-12);
        EXPECT_EQ(grid.sampleRate, 44100.0);
    }
    // With default calibration, the grid uses bpm and first_beat_s exactly as stored.
    TrackAnalysis plain;
    plain.bpm = 174.5;
    plain.first_beat_s = 0.031;
    const sarvel::BeatGrid grid = sarvel::effectiveGrid(plain);
    EXPECT_EQ(grid.bpm, 174.5);
    EXPECT_EQ(grid.firstBeatSec, 0.031);
}

// hasMeasuredGrid needs has_bpm and analyser_version of at least 2, so versions 2 and 5 pass and 1
// fails.
TEST(TrackAnalysis, MeasuredGridNeedsBpmAndVersionTwo)
{
    struct
    {
        bool has_bpm;
        int version;
        bool measured;
    } cases[] = {{true, 2, true}, {true, 5, true}, {false, 2, false}, {true, 1, false}, {false, 0, false}};
    for (const auto& c : cases)
    {
        TrackAnalysis r;
        r.has_bpm = c.has_bpm;
        r.analyser_version = c.version;
        EXPECT_EQ(sarvel::hasMeasuredGrid(r), c.measured) << c.has_bpm << " " << c.version;
    }
}

// Valid codes are 1 to 12 followed by uppercase A (minor) or B. One leading zero is allowed
// ("06A"), but "006A" and "00A" fail, as do spaces, signs and a missing or extra letter.
TEST(Camelot, ParseCodes)
{
    struct
    {
        const char* code;
        bool ok;
        int number;
        bool minor;
    } cases[] = {{"6A", true, 6, true},    {"06A", true, 6, true},    {"12B", true, 12, false},
                 {"1B", true, 1, false},   {"10A", true, 10, true},   {"6a", false, 0, false},
                 {"0A", false, 0, false},  {"13A", false, 0, false},  {"6AB", false, 0, false},
                 {"A6", false, 0, false},  {"", false, 0, false},     {"6", false, 0, false},
                 {"6C", false, 0, false},  {"006A", false, 0, false}, {"00A", false, 0, false},
                 {"-1A", false, 0, false}, {" 6A", false, 0, false}};
    for (const auto& c : cases)
    {
        // number starts at -5 and minor at the opposite of the expected value, so a success must
        // write both outputs. A failure must leave minor unchanged.
        int number = -5;
        bool minor = c.ok ? !c.minor : true;
        const bool minorBefore = minor;
        EXPECT_EQ(sarvel::parseCamelot(c.code, number, minor), c.ok) << c.code;
        if (c.ok)
        {
            EXPECT_EQ(number, c.number) << c.code;
            EXPECT_EQ(minor, c.minor) << c.code;
        }
        else
        {
            EXPECT_EQ(minor, minorBefore) << c.code;
        }
    }
}

// The scores are 40 for the same key and 30 for the same number with the other letter. Adjacent
// numbers with the same letter score 20, with 12 and 1 adjacent. Anything else scores 0. "06A"
// against "6A" scores 40, so codes are compared after parsing.
TEST(Camelot, CompatibilityScores)
{
    struct
    {
        const char* a;
        const char* b;
        int score;
    } cases[] = {{"8A", "8A", 40}, {"8A", "8B", 30}, {"12B", "1B", 20}, {"1B", "12B", 20},
                 {"7A", "8A", 20}, {"8A", "7A", 20}, {"7A", "8B", 0},   {"06A", "6A", 40},
                 {"6A", "8A", 0},  {"1A", "11A", 0}, {"12A", "1B", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(sarvel::camelotCompatibility(c.a, c.b), c.score) << c.a << " " << c.b;
    // An unparseable code on either side scores 0, even against itself.
    for (const char* bad : {"6a", "0A", "13A", "6AB", "A6", ""})
        for (const char* other : {"6A", "6B", "5A", "7A", bad})
        {
            EXPECT_EQ(sarvel::camelotCompatibility(bad, other), 0) << bad << " " << other;
            EXPECT_EQ(sarvel::camelotCompatibility(other, bad), 0) << other << " " << bad;
        }
}

// Positive ratios are doubled or halved until they fall in [0.66, 1.5]. For example 3.2 → 1.6 →
// 0.8, 0.3 → 0.6 → 1.2, and 0.65 → 1.3. Zero and negative ratios come back as they are.
TEST(TempoFold, Table)
{
    struct
    {
        double in;
        double out;
    } cases[] = {{3.2, 0.8}, {0.3, 1.2}, {1.5, 1.5}, {0.66, 0.66}, {0.65, 1.3}, {2.0, 1.0},
                 {0.5, 1.0}, {1.0, 1.0}, {-2, -2},   {0, 0},       {-0.0, 0}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(sarvel::foldTempoRatio(c.in), c.out) << c.in;
}

TEST(TempoFold, EveryInputReturns)
{
    const double inf = std::numeric_limits<double>::infinity();
    // NaN and the infinities come back unchanged instead of looping forever.
    EXPECT_TRUE(std::isnan(sarvel::foldTempoRatio(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_EQ(sarvel::foldTempoRatio(inf), inf);
    EXPECT_EQ(sarvel::foldTempoRatio(-inf), -inf);
    // A tempo of 0 on the outgoing side gives an infinite ratio; it must not hang.
    const double zeroTempo = 0.0;
    EXPECT_EQ(sarvel::foldTempoRatio(126.0 / zeroTempo), inf);
    // Even the largest, smallest and denormal doubles must fold into [0.66, 1.5].
    for (double x : {DBL_MAX, DBL_MIN, std::numeric_limits<double>::denorm_min(), 1e-300, 1e300})
    {
        const double folded = sarvel::foldTempoRatio(x);
        EXPECT_GE(folded, 0.66) << x;
        EXPECT_LE(folded, 1.5) << x;
    }
}

// A segment covers beats from start up to but not including end, so beat 8 is in the verse and not
// the intro, and 130 matches nothing.
TEST(Sections, LookupsAnswerTheFirstMatch)
{
    TrackAnalysis r;
    r.segments = {{"intro", 0, 8, 2}, {"verse", 8, 88, 5}, {"verse", 88, 120, 6}, {"outro", 100, 130, 1}};
    ASSERT_NE(sarvel::segmentAtBeat(r, 8), nullptr);
    EXPECT_EQ(sarvel::segmentAtBeat(r, 8), &r.segments[1]);
    EXPECT_EQ(sarvel::segmentAtBeat(r, 0), &r.segments[0]);
    EXPECT_EQ(sarvel::segmentAtBeat(r, 88), &r.segments[2]);
    EXPECT_EQ(sarvel::segmentAtBeat(r, 110), &r.segments[2]); // overlap: the first in list order
    EXPECT_EQ(sarvel::segmentAtBeat(r, 130), nullptr);
    EXPECT_EQ(sarvel::segmentAtBeat(r, -1), nullptr);
    // segmentEnergy returns the energy of the first segment whose kind matches exactly. So "verse"
    // gives 5 rather than 6, and a case mismatch, unknown kind or empty list gives -1.
    EXPECT_EQ(sarvel::segmentEnergy(r, "verse"), 5.0);
    EXPECT_EQ(sarvel::segmentEnergy(r, "outro"), 1.0);
    EXPECT_EQ(sarvel::segmentEnergy(r, "Verse"), -1.0);
    EXPECT_EQ(sarvel::segmentEnergy(r, "chorus"), -1.0);

    TrackAnalysis twoSections;
    twoSections.segments = {{"intro", 0, 8, 2}, {"verse", 8, 88, 5}};
    EXPECT_EQ(sarvel::segmentAtBeat(twoSections, 8), &twoSections.segments[1]);
    // Beat 88 is the end of the last segment, so it falls in no segment here.
    EXPECT_EQ(sarvel::segmentAtBeat(twoSections, 88), nullptr);
    EXPECT_EQ(sarvel::segmentEnergy(TrackAnalysis{}, "intro"), -1.0);
}
