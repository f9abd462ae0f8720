/*
 * Tests the offline mixer and its JSON report writer against click tracks whose tempo and beat
 * grid are known exactly. Tracks are rendered through renderMixOffline or renderTransitionOffline,
 * and the interleaved stereo buffer length is checked in beats at 44100 frames per second. The
 * report tests cover how modes are chosen, how transitions cycle through the track list, and what
 * happens with empty and missing input. The text tests cover escaping, number formatting, cutting
 * of long names, and a byte-for-byte golden file.
 */
#include "player_test_tracks.h"

#include "sarvel/json.h"
#include "sarvel/offline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using playertest::clickTrack;
using playertest::secondsForBeats;
using sarvel::MixReport;
using sarvel::TrackAudio;
using sarvel::TransitionReport;

// Builds a track whose samples are clicks on every beat from firstBeatSec for the given number of
// beats, storing the bpm and first beat so the renderer's grid matches the audio.
TrackAudio track(const std::string& name, double bpm, int beats, double firstBeatSec = 0.0)
{
    TrackAudio audio;
    audio.name = name;
    audio.bpm = bpm;
    audio.firstBeatSec = firstBeatSec;
    audio.samples = clickTrack(bpm, firstBeatSec, secondsForBeats(bpm, firstBeatSec, beats));
    return audio;
}

// A parse failure is recorded as a non-fatal expectation carrying the parser error and the whole
// text, so the caller still gets a value and keeps running.
sarvel::JsonValue parse(const std::string& text)
{
    sarvel::JsonValue value;
    std::string error;
    EXPECT_TRUE(sarvel::parseJson(text, value, error)) << error << "\n" << text;
    return value;
}

// The build passes the folder in: __FILE__ is relative when ccache rewrites paths for sharing.
std::string sourceDir() { return SARVEL_ENGINE_TESTS_DIR; }

TEST(OfflineMix, ModeStringSelectsThePlan)
{
    const std::vector<TrackAudio> tracks = {track("a", 124.0, 48), track("b", 124.0, 48)};
    // Only the exact string "purefade" selects a fade; a capital letter, a trailing space or an
    // embedded NUL all fall back to beatmatched. The ten-character string is built with an
    // explicit length so the NUL and the "x" after it survive.
    struct Case
    {
        std::string mode;
        bool fade;
    } cases[] = {{"purefade", true},  {"echo", false},      {"", false},
                 {"Purefade", false}, {"purefade ", false}, {std::string("purefade\0x", 10), false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE("mode \"" + c.mode + "\"");
        // The plan is checked on its own first: the window stays 6 beats in every case and only
        // sync changes with the mode.
        const sarvel::TransitionPlan plan = sarvel::offlinePlan(c.mode);
        EXPECT_EQ(plan.windowBeats, 6);
        EXPECT_EQ(plan.sync, !c.fade);
        std::vector<float> mix;
        const MixReport report = sarvel::renderMixOffline(mix, tracks, {0, 4}, 1, 4, 4, c.mode, 0.0, 1);
        ASSERT_EQ(report.transitions.size(), 1u);
        const TransitionReport& t = report.transitions[0];
        EXPECT_EQ(t.mode, c.fade ? "purefade" : "beatmatched");
        EXPECT_EQ(t.type, c.fade ? "purefade" : "beatmatched");
        EXPECT_EQ(t.fallback, c.fade);
        // Beat errors are measured only when the incoming track is synced, so a fade reports none
        // and is flagged as fallback.
        EXPECT_EQ(t.beat_errors.empty(), c.fade);
        EXPECT_EQ(t.window_beats, 6);
    }
}

TEST(OfflineMix, TransitionsCycleThroughTheTracks)
{
    const std::vector<TrackAudio> tracks = {track("t0", 120.0, 80), track("t1", 120.0, 80),
                                            track("t2", 120.0, 80)};
    std::vector<float> mix;
    // Five transitions over three tracks with mix-in beats {0, 2, 4} wrap past the last track back
    // to t0.
    const MixReport report = sarvel::renderMixOffline(mix, tracks, {0, 2, 4}, 5, 6, 6, "purefade", 0.0, 1);
    const char* expected[][2] = {{"t0", "t1"}, {"t1", "t2"}, {"t2", "t0"}, {"t0", "t1"}, {"t1", "t2"}};
    ASSERT_EQ(report.transitions.size(), 5u);
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ(report.transitions[static_cast<size_t>(i)].index, i);
        EXPECT_EQ(report.transitions[static_cast<size_t>(i)].from, expected[i][0]);
        EXPECT_EQ(report.transitions[static_cast<size_t>(i)].to, expected[i][1]);
    }
    // 12 intro beats, then each transition adds lead, window and post back to back.
    const size_t beat = 22050;
    // At 120 bpm one beat is 0.5 s, or 22050 frames, so the expected length is 12·22050 +
    // 5·18·22050 = 2249100 frames.
    EXPECT_EQ(mix.size() / 2, 12 * beat + 5 * 18 * beat);
    // The reported duration is frames over 44100, here 51.0 s.
    EXPECT_DOUBLE_EQ(report.duration_sec, static_cast<double>(mix.size() / 2) / 44100.0);
}

TEST(OfflineMix, OneTrackTransitionsIntoItself)
{
    const std::vector<TrackAudio> tracks = {track("solo", 120.0, 120)};
    std::vector<float> mix;
    const MixReport report = sarvel::renderMixOffline(mix, tracks, {0}, 2, 6, 6, "purefade", 0.0, 1);
    ASSERT_EQ(report.transitions.size(), 2u);
    for (const TransitionReport& t : report.transitions)
    {
        EXPECT_EQ(t.from, "solo");
        EXPECT_EQ(t.to, "solo");
    }
}

TEST(OfflineMix, NoTransitionsGivesTheIntroAndAnEmptyLayout)
{
    const std::vector<TrackAudio> tracks = {track("a", 128.0, 40), track("b", 128.0, 40)};
    // A negative transition count is treated like zero.
    for (int transitions : {0, -2})
    {
        std::vector<float> mix;
        const MixReport report =
            sarvel::renderMixOffline(mix, tracks, {3, 0}, transitions, 6, 6, "purefade", 0.0, 1);
        EXPECT_TRUE(report.transitions.empty());
        // At 128 bpm one beat is 20671.875 frames, so 12 beats is 248062.5, which llround rounds
        // to 248063.
        EXPECT_EQ(mix.size() / 2, static_cast<size_t>(std::llround(12 * 44100.0 * 60.0 / 128.0)));
        // The intro starts on the mix-in beat: the click of beat 3 opens the buffer.
        EXPECT_EQ(mix[0],
                  tracks[0].samples[2 * static_cast<size_t>(std::llround(3 * 44100.0 * 60.0 / 128.0))]);
        // The duration of 248063 / 44100 s prints as 5.625. With no transitions the writer still
        // emits both arrays, the transitions array opening and closing on separate lines.
        EXPECT_EQ(sarvel::writeMixReport(report, "purefade", report.duration_sec, 0.0),
                  "{\n"
                  "  \"mode\": \"purefade\",\n"
                  "  \"duration_sec\": 5.625,\n"
                  "  \"disturb_beats\": 0.000,\n"
                  "  \"transitions\": [\n"
                  "  ],\n"
                  "  \"skipped\": []\n"
                  "}\n");
    }
}

TEST(OfflineMix, EmptyTrackListLeavesTheBufferAlone)
{
    // The buffer is prefilled so any write or resize by the renderer would show.
    std::vector<float> mix(10, 0.5f);
    const MixReport report = sarvel::renderMixOffline(mix, {}, {}, 3, 6, 6, "beatmatched", 0.0, 1);
    EXPECT_TRUE(report.transitions.empty());
    EXPECT_EQ(report.duration_sec, 0.0);
    EXPECT_EQ(mix, std::vector<float>(10, 0.5f));
}

TEST(OfflineMix, MissingMixInBeatsCountAsTheFirstBeat)
{
    const std::vector<TrackAudio> tracks = {track("a", 120.0, 60), track("b", 120.0, 60)};
    std::vector<float> mix;
    // With an empty mix-in list the length is 12 + 18 beats, the same as if every track started at
    // beat 0.
    const MixReport report = sarvel::renderMixOffline(mix, tracks, {}, 1, 6, 6, "purefade", 0.0, 1);
    ASSERT_EQ(report.transitions.size(), 1u);
    EXPECT_EQ(mix.size() / 2, (12 + 18) * 22050u);
}

TEST(OfflineMix, DisturbedIncomingIsPulledBackOnTheGrid)
{
    const std::vector<TrackAudio> tracks = {track("a", 124.0, 80), track("b", 120.0, 80),
                                            track("c", 126.0, 80)};
    std::vector<float> mix;
    // The tracks use three different tempos and a disturbance of 0.25 beats. Each transition is
    // expected to measure about -0.25 beats on its first beat and to correct it with a jump rather
    // than falling back to a fade.
    const MixReport report =
        sarvel::renderMixOffline(mix, tracks, {0, 8, 8}, 3, 6, 6, "beatmatched", 0.25, 1);
    ASSERT_EQ(report.transitions.size(), 3u);
    for (const TransitionReport& t : report.transitions)
    {
        SCOPED_TRACE(t.from + " to " + t.to);
        ASSERT_FALSE(t.beat_errors.empty());
        EXPECT_NEAR(t.beat_errors[0].error_beats, -0.25, 0.05);
        EXPECT_TRUE(t.beat_errors[0].jumped);
        EXPECT_GE(t.jump_corrections, 1);
        EXPECT_FALSE(t.fallback);
    }
    const std::string text = sarvel::writeMixReport(report, "beatmatched", report.duration_sec, 0.25);
    // The disturbance is printed with three decimals, like the duration.
    EXPECT_NE(text.find("  \"disturb_beats\": 0.250,\n"), std::string::npos);
    EXPECT_EQ(parse(text).find("transitions")->items.size(), 3u);
}

// Called directly, the function fills the caller's report without resetting its index.
TEST(OfflineMix, SingleTransitionKeepsTheCallersReport)
{
    const TrackAudio a = track("a", 120.0, 40);
    const TrackAudio b = track("b", 120.0, 40);
    std::vector<float> mix;
    TransitionReport report;
    report.index = 7;
    const int next =
        sarvel::renderTransitionOffline(mix, a, 20, b, 5, 4, 3, "purefade", 0.0, 120.0, report, 1);
    // The returned value is the incoming start beat 5 plus the 6-beat window plus 3 beats after
    // it, giving 14.
    EXPECT_EQ(next, 5 + 6 + 3);
    EXPECT_EQ(report.index, 7);
    EXPECT_EQ(report.type, "purefade");
    // The buffer holds the 4 beats before, the 6-beat window and the 3 beats after, at 22050
    // frames per beat.
    EXPECT_EQ(mix.size() / 2, (4 + 6 + 3) * 22050u);
}

TEST(MixReportText, EscapesEveryString)
{
    MixReport report;
    TransitionReport t;
    t.from = "say \"hi\"";
    t.to = "back\\slash\tand\x01";
    t.mode = "beatmatched";
    t.type = "echo";
    report.transitions.push_back(t);
    report.skipped = {"line\nbreak"};
    const std::string text = sarvel::writeMixReport(report, "my \"mode\"", 1.0, 0.0);
    EXPECT_NE(text.find("\"mode\": \"my \\\"mode\\\"\""), std::string::npos);
    EXPECT_NE(text.find("\"from\": \"say \\\"hi\\\"\""), std::string::npos);
    EXPECT_NE(text.find("\"to\": \"back\\\\slash\\u0009and\\u0001\""), std::string::npos);
    EXPECT_NE(text.find("\"skipped\": [\"line\\u000abreak\"]"), std::string::npos);
    const sarvel::JsonValue value = parse(text);
    EXPECT_EQ(value.find("transitions")->items[0].find("to")->str, t.to);
}

TEST(MixReportText, DurationIsTheArgumentWithThreeDecimals)
{
    MixReport report;
    report.duration_sec = 99.0;
    struct Case
    {
        double seconds;
        const char* text;
    } cases[] = {{12.3456, "12.346"}, {0.0, "0.000"}, {1.0005, "1.000"}, {3600.25, "3600.250"}};
    for (const Case& c : cases)
    {
        const std::string text = sarvel::writeMixReport(report, "purefade", c.seconds, 0.0);
        EXPECT_NE(text.find(std::string("  \"duration_sec\": ") + c.text + ",\n"), std::string::npos) << text;
    }
}

// Each five-byte unit holds a multibyte character and two bytes that need escaping, so any cut
// through the middle of a character or an escape would break the parse below.
TEST(MixReportText, LongNamesAreCutSoEachLineHeadFits)
{
    std::string longName;
    while (longName.size() < 2000)
        longName += "\xE9\x9F\xB3\"\\"; // a three-byte character and two bytes that escape
    MixReport report;
    TransitionReport t;
    t.from = longName;
    t.to = "short";
    t.mode = "beatmatched";
    t.type = "beatmatched";
    // A beat error is added so the line with the "beat_errors" key is written and can be measured.
    t.beat_errors.push_back({1, 0.01, 1.0, false});
    report.transitions.push_back(t);
    t.from = longName;
    t.to = longName;
    // In the second transition both names are long, so they must share the room left on the line.
    report.transitions.push_back(t);
    const std::string text = sarvel::writeMixReport(report, "beatmatched", 10.0, 0.0);
    const sarvel::JsonValue value = parse(text);
    const auto& items = value.find("transitions")->items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].find("to")->str, "short");
    for (const auto& item : items)
    {
        const std::string& from = item.find("from")->str;
        EXPECT_GT(from.size(), 60u) << "the names share the room of the head";
        // A cut name must be an exact prefix of the original, keeping more than 60 bytes.
        EXPECT_EQ(longName.compare(0, from.size(), from), 0);
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        const size_t head = line.find("\"beat_errors\": [");
        if (head != std::string::npos)
        {
            // The key text is 16 characters long. Without the four-space indent, everything up to
            // and including the opening bracket must fit in 511 bytes.
            EXPECT_LE(head + 16 - 4, 511u) << "the head without its four-space indent";
        }
    }
}

TEST(MixReportText, GoldenSmallReport)
{
    MixReport report;
    TransitionReport first;
    first.index = 0;
    first.from = "Intro Track";
    first.to = "Second \"Song\"";
    first.mode = "beatmatched";
    first.type = "lowend";
    first.window_beats = 6;
    first.rate_center = 0.96875;
    first.rate_final = 0.9701234567;
    first.beat_errors = {{1, -0.0312, 0.9612, false}, {2, 0.25, 0.96875, true}};
    first.max_abs_error_beats = 0.25;
    first.jump_corrections = 1;
    first.span_beats = 18;
    TransitionReport second;
    second.index = 1;
    second.from = "Second \"Song\"";
    second.to = "\xE7\xAC\xAC\xE4\xB8\x89";
    second.mode = "purefade";
    second.type = "purefade";
    second.window_beats = 8;
    second.fallback = true;
    report.transitions = {first, second};
    report.skipped = {"gone.mp3", "back\\slash"};
    // The report mixes escaped quotes and backslashes, a non-ASCII name, skipped entries, a
    // fallback fade and a negative disturbance, all compared with the stored file.
    const std::string actual = sarvel::writeMixReport(report, "beatmatched", 123.4564, -0.125);

    const std::string goldenPath = sourceDir() + "/golden/mix_report_small.json";
    // Binary mode keeps line endings byte for byte on both the read and the write.
    std::ifstream golden(goldenPath, std::ios::binary);
    ASSERT_TRUE(golden.good()) << goldenPath;
    std::stringstream expected;
    expected << golden.rdbuf();
    if (actual != expected.str())
    {
        // On a mismatch, the actual text goes to the directory named by TOVANEL_TEST_OUTPUT, or
        // next to the golden file, so the two can be diffed.
        const char* outDir = std::getenv("TOVANEL_TEST_OUTPUT");
        const std::string dir = outDir != nullptr ? std::string(outDir) : sourceDir() + "/golden";
        std::filesystem::create_directories(dir);
        const std::string actualPath = dir + "/mix_report_small.json.actual";
        std::ofstream(actualPath, std::ios::binary) << actual;
        FAIL() << "report differs from " << goldenPath << "; written to " << actualPath;
    }
    // The golden output must also be valid JSON.
    parse(actual);
}
} // namespace
