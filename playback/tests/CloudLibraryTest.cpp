/*
 * Tests the round trip between the engine's track list and the cloud JSON document.
 * libraryToCloudJson writes the list, tracksFromCloudJson reads it back with the document's
 * updatedAt, and mergeCloudTracks folds pulled records into the adapter's tracks and analysis
 * library; the JSON safety helpers are tested too. localTrack builds a fully populated local
 * record and cloudTrack one exactly as the reader produces it, with values that differ between the
 * two. That lets the merge tests tell which side each field came from. Adapter sets and copies the
 * adapter's track list under its track lock.
 */
#include "tovanel/CloudLibrary.h"
#include "tovanel/EngineAdapter.h"
#include "tovanel/JsonSafety.h"

#include "AdapterTestSupport.h"

#include <gtest/gtest.h>

using namespace tovanel;
using namespace tovanel::testsupport;

namespace
{
// A local, analysed and decoded track.
TrackRecord localTrack(const std::string& fileName)
{
    TrackRecord r;
    r.path = "/music/" + fileName;
    r.fileName = fileName;
    r.title = "Local " + fileName;
    r.artist = "Local Artist";
    r.durationSec = 180.0;
    r.bpm = 124.0;
    r.firstBeatSec = 0.5;
    r.camelot = "8B";
    r.energy = 6.5;
    r.loudnessDb = -9.0;
    r.mixInBeat = 8;
    r.mixOutBeat = 200;
    r.measured = true;
    r.missing = false;
    // Samples, engine index, energy and segments exist only on the local side, so the merge tests
    // can check they survive.
    r.samples.assign(64, 0.25f);
    r.engineIndex = 3;
    sarvel::TrackAnalysis& a = r.analysis;
    a.path = r.path;
    a.title = r.title;
    a.artist = r.artist;
    a.duration_s = r.durationSec;
    a.has_bpm = true;
    a.bpm = r.bpm;
    a.bpm_confidence = 0.9;
    a.first_beat_s = r.firstBeatSec;
    a.camelot = r.camelot;
    a.key_confidence = 0.8;
    a.energy = r.energy;
    a.loudness_db = r.loudnessDb;
    a.segments.push_back({"intro", 0, 16, 3.0});
    a.segments.push_back({"chorus", 16, 64, 8.0});
    a.mix_in_beat = r.mixInBeat;
    a.mix_out_beat = r.mixOutBeat;
    a.low_in = 0.4;
    a.low_out = 0.6;
    a.analyser_version = 3;
    return r;
}

// A track as the cloud reader gives it.
TrackRecord cloudTrack(const std::string& fileName, double bpm)
{
    juce::int64 updatedAt = 0;
    // Going through the reader gives a record carrying only the fields the cloud form has, with
    // the reader's defaults for the rest.
    const juce::String text = "{\"tracks\":[{\"fileName\":\"" + juce::String::fromUTF8(fileName.c_str()) +
                              "\",\"title\":\"Cloud\",\"artist\":\"Cloud Artist\",\"duration\":200.5,"
                              "\"bpm\":" +
                              juce::String(bpm) +
                              ",\"firstBeat\":0.125,\"camelot\":\"5A\",\"loudDb\":-7.5,"
                              "\"mixIn\":4,\"mixOut\":300}]}";
    std::vector<TrackRecord> records = tracksFromCloudJson(text, updatedAt);
    // EXPECT rather than ASSERT, since an ASSERT cannot be used in a function returning a value;
    // on failure a default record keeps the caller going.
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? TrackRecord() : records.front();
}

struct Adapter
{
    explicit Adapter(std::vector<TrackRecord> list) : adapter(programFormats())
    {
        // The list is replaced under lockTracks, the same lock tracks() takes to copy it.
        const auto lock = adapter.lockTracks();
        adapter.tracks = std::move(list);
    }
    std::vector<TrackRecord> tracks()
    {
        const auto lock = adapter.lockTracks();
        return adapter.tracks;
    }
    EngineAdapter adapter;
};

// JUCE's writer ends its lines with CR LF.
juce::String withCrLf(const char* text)
{
    return juce::String(text).replace("\n", "\r\n");
}

// For cases that only look at records; updatedAt is thrown away.
std::vector<TrackRecord> read(const juce::String& text)
{
    juce::int64 updatedAt = 0;
    return tracksFromCloudJson(text, updatedAt);
}
} // namespace

TEST(CloudLibrary, EmptyListWritesEmptyTracksAndPlaylists)
{
    Adapter a({});
    // Even with no tracks, both keys are written with empty arrays.
    EXPECT_EQ(a.adapter.libraryToCloudJson(), withCrLf("{\n  \"tracks\": [],\n  \"playlists\": []\n}"));
}

TEST(CloudLibrary, WritesTheExactFormInKeyOrder)
{
    TrackRecord measured = localTrack("one.mp3");
    // Fields in order: manual, first_beat_offset_s, bpm_scale, nudge_ms, downbeat_beat, as the
    // expected text below shows.
    measured.analysis.calibration = {true, 0.02, 1.01, -5.0, 2};
    TrackRecord unmeasured = localTrack("two.flac");
    unmeasured.measured = false;
    unmeasured.title = "Zwei \xc3\xbc \"q\"";
    Adapter a({measured, unmeasured});
    // The expected text fixes key order and whole-number doubles written with ".0". An unmeasured
    // track writes bpm as null, and the calibration block is written even when not manual, with
    // its default values.
    EXPECT_EQ(a.adapter.libraryToCloudJson(), withCrLf(R"({
  "tracks": [
    {
      "id": "one.mp3",
      "kind": "local",
      "title": "Local one.mp3",
      "artist": "Local Artist",
      "duration": 180.0,
      "bpm": 124.0,
      "firstBeat": 0.5,
      "camelot": "8B",
      "loudDb": -9.0,
      "mixIn": 8,
      "mixOut": 200,
      "fileName": "one.mp3",
      "calibration": {
        "manual": true,
        "first_beat_offset_s": 0.02,
        "bpm_scale": 1.01,
        "nudge_ms": -5.0,
        "downbeat_beat": 2
      }
    },
    {
      "id": "two.flac",
      "kind": "local",
      "title": "Zwei \u00fc \"q\"",
      "artist": "Local Artist",
      "duration": 180.0,
      "bpm": null,
      "firstBeat": 0.5,
      "camelot": "8B",
      "loudDb": -9.0,
      "mixIn": 8,
      "mixOut": 200,
      "fileName": "two.flac",
      "calibration": {
        "manual": false,
        "first_beat_offset_s": 0.0,
        "bpm_scale": 1.0,
        "nudge_ms": 0.0,
        "downbeat_beat": 0
      }
    }
  ],
  "playlists": []
})"));
}

// Written and read back, a record keeps every field the form carries; one not measured reads back
// with BPM 0 and unmeasured.
TEST(CloudLibrary, RoundTripThroughTheReader)
{
    TrackRecord measured = localTrack("one.mp3");
    measured.analysis.calibration = {true, 0.02, 1.01, -5.0, 2};
    TrackRecord unmeasured = localTrack("two \xf0\x9f\x8e\xb5.flac"); // an emoji in the name
    unmeasured.measured = false;
    Adapter a({measured, unmeasured});

    // The sentinel shows the reader sets updatedAt even when the document has no such key, giving
    // 0.
    juce::int64 updatedAt = -1;
    const std::vector<TrackRecord> back = tracksFromCloudJson(a.adapter.libraryToCloudJson(), updatedAt);
    EXPECT_EQ(updatedAt, 0);
    ASSERT_EQ(back.size(), 2u);
    const TrackRecord& r = back[0];
    EXPECT_EQ(r.fileName, "one.mp3");
    // The cloud form carries no path, so the reader fills only fileName and the read record starts
    // as missing.
    EXPECT_EQ(r.path, "");
    EXPECT_EQ(r.title, measured.title);
    EXPECT_EQ(r.artist, measured.artist);
    EXPECT_DOUBLE_EQ(r.durationSec, 180.0);
    EXPECT_DOUBLE_EQ(r.bpm, 124.0);
    EXPECT_DOUBLE_EQ(r.firstBeatSec, 0.5);
    EXPECT_EQ(r.camelot, "8B");
    EXPECT_DOUBLE_EQ(r.loudnessDb, -9.0);
    EXPECT_EQ(r.mixInBeat, 8);
    EXPECT_EQ(r.mixOutBeat, 200);
    // Energy is not in the cloud form, so it reads back as 0 whatever was written.
    EXPECT_DOUBLE_EQ(r.energy, 0.0);
    EXPECT_TRUE(r.measured);
    EXPECT_TRUE(r.missing);
    EXPECT_TRUE(r.samples.empty());
    EXPECT_EQ(r.engineIndex, -1);
    EXPECT_EQ(r.analysis.path, "one.mp3");
    // A measured record reads back with analyser version 2 and an unmeasured one with 0, as the
    // last lines also check.
    EXPECT_EQ(r.analysis.analyser_version, 2);
    EXPECT_TRUE(r.analysis.has_bpm);
    EXPECT_TRUE(r.analysis.segments.empty());
    EXPECT_TRUE(r.analysis.calibration.manual);
    EXPECT_DOUBLE_EQ(r.analysis.calibration.first_beat_offset_s, 0.02);
    EXPECT_DOUBLE_EQ(r.analysis.calibration.bpm_scale, 1.01);
    EXPECT_DOUBLE_EQ(r.analysis.calibration.nudge_ms, -5.0);
    EXPECT_EQ(r.analysis.calibration.downbeat_beat, 2);

    EXPECT_EQ(back[1].fileName, unmeasured.fileName); // the emoji survives the escapes
    EXPECT_DOUBLE_EQ(back[1].bpm, 0.0);
    EXPECT_FALSE(back[1].measured);
    EXPECT_EQ(back[1].analysis.analyser_version, 0);
}

struct ReaderCase
{
    const char* name;
    const char* track;    // one element of "tracks"
    bool taken;           // a record comes out
    const char* fileName; // its file name
    double bpm;
    bool measured;
    int mixIn;
    // Expected loudness; -99 in the table is what a record reads as without a loudDb key.
    double loudnessDb;
    bool manual;
    // Expected calibration bpm_scale, 1.0 unless a typed value is given.
    double bpmScale;
};

class CloudReader : public testing::TestWithParam<ReaderCase>
{
};

TEST_P(CloudReader, ReadsOneTrack)
{
    const ReaderCase& c = GetParam();
    const std::vector<TrackRecord> records =
        read(juce::String::fromUTF8((std::string("{\"tracks\":[") + c.track + "]}").c_str()));
    ASSERT_EQ(records.size(), c.taken ? 1u : 0u);
    if (!c.taken)
        return;
    const TrackRecord& r = records.front();
    EXPECT_EQ(r.fileName, c.fileName);
    EXPECT_DOUBLE_EQ(r.bpm, c.bpm);
    EXPECT_EQ(r.measured, c.measured);
    EXPECT_EQ(r.analysis.analyser_version, c.measured ? 2 : 0);
    EXPECT_EQ(r.mixInBeat, c.mixIn);
    EXPECT_DOUBLE_EQ(r.loudnessDb, c.loudnessDb);
    EXPECT_EQ(r.analysis.calibration.manual, c.manual);
    EXPECT_DOUBLE_EQ(r.analysis.calibration.bpm_scale, c.bpmScale);
    EXPECT_EQ(r.analysis.path, r.fileName);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloudReader,
    testing::Values(
        ReaderCase{"measured", R"({"fileName":"a.mp3","bpm":128,"mixIn":16,"loudDb":-6})", true, "a.mp3", 128,
                   true, 16, -6, false, 1.0},
        ReaderCase{"bpmNull", R"({"fileName":"a.mp3","bpm":null})", true, "a.mp3", 0, false, 0, -99, false,
                   1.0},
        ReaderCase{"bpmZero", R"({"fileName":"a.mp3","bpm":0})", true, "a.mp3", 0, false, 0, -99, false, 1.0},
        ReaderCase{"bpmAsString", R"({"fileName":"a.mp3","bpm":"128"})", true, "a.mp3", 0, false, 0, -99,
                   false, 1.0},
        ReaderCase{"mixInFraction", R"({"fileName":"a.mp3","mixIn":8.5})", true, "a.mp3", 0, false, 0, -99,
                   false, 1.0},
        ReaderCase{"idWhenNoFileName", R"({"id":"b.flac"})", true, "b.flac", 0, false, 0, -99, false, 1.0},
        ReaderCase{"idWhenFileNameEmpty", R"({"id":"b.flac","fileName":""})", true, "b.flac", 0, false, 0,
                   -99, false, 1.0},
        ReaderCase{"idNotAString", R"({"id":7})", false, "", 0, false, 0, 0, false, 1.0},
        ReaderCase{"neitherName", R"({"title":"x"})", false, "", 0, false, 0, 0, false, 1.0},
        ReaderCase{"notAnObject", R"(42)", false, "", 0, false, 0, 0, false, 1.0},
        ReaderCase{"parentFolder", R"({"fileName":".."})", false, "", 0, false, 0, 0, false, 1.0},
        ReaderCase{"currentFolder", R"({"fileName":"."})", false, "", 0, false, 0, 0, false, 1.0},
        ReaderCase{"slashPath", R"({"fileName":"../../.bashrc"})", false, "", 0, false, 0, 0, false, 1.0},
        ReaderCase{"absolutePath", R"({"fileName":"/etc/passwd"})", false, "", 0, false, 0, 0, false, 1.0},
        ReaderCase{"windowsPath", R"({"fileName":"C:\\Music\\a.mp3"})", false, "", 0, false, 0, 0, false,
                   1.0},
        ReaderCase{"controlCharacter", R"({"fileName":"a\nb.mp3"})", false, "", 0, false, 0, 0, false, 1.0},
        ReaderCase{"calibrationTyped",
                   R"({"fileName":"a.mp3","calibration":{"manual":true,"bpm_scale":0.5}})", true, "a.mp3", 0,
                   false, 0, -99, true, 0.5},
        ReaderCase{"calibrationWrongTypes",
                   R"({"fileName":"a.mp3","calibration":{"manual":"yes","bpm_scale":"2"}})", true, "a.mp3", 0,
                   false, 0, -99, false, 1.0},
        ReaderCase{"calibrationNotObject", R"({"fileName":"a.mp3","calibration":[1]})", true, "a.mp3", 0,
                   false, 0, -99, false, 1.0},
        ReaderCase{"escapedEmoji", R"({"fileName":"\ud83c\udfb5 x.mp3"})", true, "\xf0\x9f\x8e\xb5 x.mp3", 0,
                   false, 0, -99, false, 1.0},
        ReaderCase{"loneSurrogate", R"({"fileName":"\ud83c.mp3"})", true, "\xef\xbf\xbd.mp3", 0, false, 0,
                   -99, false, 1.0}),
    [](const testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

struct DocumentCase
{
    const char* name;
    const char* text;
    std::size_t records;
    juce::int64 updatedAt;
};

class CloudDocument : public testing::TestWithParam<DocumentCase>
{
};

TEST_P(CloudDocument, ReadsTheDocument)
{
    // The sentinel proves updatedAt is written on every path, 0 when absent or unreadable.
    juce::int64 updatedAt = -1;
    EXPECT_EQ(tracksFromCloudJson(GetParam().text, updatedAt).size(), GetParam().records);
    EXPECT_EQ(updatedAt, GetParam().updatedAt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloudDocument,
    testing::Values(
        DocumentCase{"empty", "", 0, 0}, DocumentCase{"notJson", "tracks", 0, 0},
        DocumentCase{"array", R"([{"fileName":"a"}])", 0, 0},
        DocumentCase{"noTracks", R"({"updatedAt":5})", 0, 5},
        DocumentCase{"tracksNotArray", R"({"tracks":{"fileName":"a"},"updatedAt":5})", 0, 5},
        DocumentCase{"int32UpdatedAt", R"({"tracks":[{"fileName":"a"}],"updatedAt":123})", 1, 123},
        DocumentCase{"int64UpdatedAt", R"({"tracks":[],"updatedAt":1765630000123})", 0, 1765630000123},
        DocumentCase{"fractionUpdatedAt", R"({"tracks":[],"updatedAt":12.9})", 0, 12},
        DocumentCase{"stringUpdatedAt", R"({"tracks":[],"updatedAt":"12"})", 0, 0},
        DocumentCase{"mixedElements", R"({"tracks":[1,{"fileName":"a"},null,{"fileName":"b"}]})", 2, 0}),
    [](const testing::TestParamInfo<DocumentCase>& info) { return std::string(info.param.name); });

// JUCE's reader overflows the stack on deep nesting; the reader refuses such text unread.
TEST(CloudLibrary, DeeplyNestedTextGivesNothing)
{
    // 200000 opening brackets, enough to exhaust the stack if parsed, so the text must be refused
    // before parsing.
    const juce::String deep = "{\"tracks\":[" + juce::String::repeatedString("[", 200000) +
                              juce::String::repeatedString("]", 200000) + "]}";
    juce::int64 updatedAt = 0;
    EXPECT_TRUE(tracksFromCloudJson(deep, updatedAt).empty());
    EXPECT_FALSE(jsonNestingWithin(deep));
    EXPECT_TRUE(
        jsonNestingWithin("{\"a\":\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"}"));
}

// A matching local track keeps its file, audio, missing flag, engine index, the analysis the cloud
// does not carry and its manual calibration; the rest comes from the cloud; one update.
TEST(CloudMerge, MatchingTrackKeepsWhatTheCloudDoesNotCarry)
{
    TrackRecord local = localTrack("a.mp3");
    local.analysis.calibration = {true, 0.1, 1.02, 3.0, 1};
    Adapter a({local});
    const TrackRecord cloud = cloudTrack("a.mp3", 130.0);

    // The pair is (appended, updated): here no new record and one update of the local track.
    EXPECT_EQ(a.adapter.mergeCloudTracks({cloud}), std::make_pair(0, 1));
    const TrackRecord merged = a.tracks().at(0);
    EXPECT_EQ(merged.path, local.path);
    EXPECT_EQ(merged.samples, local.samples);
    EXPECT_FALSE(merged.missing);
    EXPECT_EQ(merged.engineIndex, 3);
    EXPECT_EQ(merged.title, "Cloud");
    EXPECT_EQ(merged.artist, "Cloud Artist");
    EXPECT_DOUBLE_EQ(merged.bpm, 130.0);
    EXPECT_DOUBLE_EQ(merged.firstBeatSec, 0.125);
    EXPECT_EQ(merged.camelot, "5A");
    EXPECT_EQ(merged.mixOutBeat, 300);
    // Energy is not carried by the cloud form, so the local 6.5 stays rather than the reader's 0.
    EXPECT_DOUBLE_EQ(merged.energy, 6.5);
    EXPECT_EQ(merged.analysis.path, local.path);
    EXPECT_DOUBLE_EQ(merged.analysis.bpm, 130.0);
    EXPECT_DOUBLE_EQ(merged.analysis.energy, 6.5);
    EXPECT_EQ(merged.analysis.segments.size(), 2u);
    EXPECT_DOUBLE_EQ(merged.analysis.bpm_confidence, 0.9);
    EXPECT_DOUBLE_EQ(merged.analysis.low_out, 0.6);
    // The cloud record's calibration is not manual, so the local manual one is kept.
    EXPECT_TRUE(merged.analysis.calibration.manual);
    EXPECT_DOUBLE_EQ(merged.analysis.calibration.bpm_scale, 1.02);

    // The merge also updates the library's stored analysis for the local path, not just the track
    // list.
    const sarvel::TrackAnalysis* stored = a.adapter.library.findByPath(local.path);
    ASSERT_NE(stored, nullptr);
    EXPECT_DOUBLE_EQ(stored->bpm, 130.0);
    EXPECT_EQ(stored->segments.size(), 2u);
}

// A manual calibration made on another machine replaces the local one.
TEST(CloudMerge, ManualCloudCalibrationWins)
{
    TrackRecord local = localTrack("a.mp3");
    local.analysis.calibration = {true, 0.1, 1.02, 3.0, 1};
    Adapter a({local});
    TrackRecord cloud = cloudTrack("a.mp3", 130.0);
    // Manual on the cloud side, so this calibration replaces the manual local one.
    cloud.analysis.calibration = {true, -0.2, 0.98, 0.0, 0};
    a.adapter.mergeCloudTracks({cloud});
    EXPECT_DOUBLE_EQ(a.tracks().at(0).analysis.calibration.bpm_scale, 0.98);
}

// A new name is appended as missing with an empty path; a second cloud track of that name in the
// same merge updates it; the same list merged again only updates.
TEST(CloudMerge, NewNamesAreAppendedThenUpdated)
{
    Adapter a({localTrack("a.mp3")});
    const std::vector<TrackRecord> pulled = {cloudTrack("new.mp3", 120.0), cloudTrack("new.mp3", 121.0)};

    // The first "new.mp3" is appended and the second updates it, so the later bpm of 121 wins.
    EXPECT_EQ(a.adapter.mergeCloudTracks(pulled), std::make_pair(1, 1));
    std::vector<TrackRecord> list = a.tracks();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].fileName, "new.mp3");
    EXPECT_EQ(list[1].path, "");
    EXPECT_TRUE(list[1].missing);
    EXPECT_EQ(list[1].engineIndex, -1);
    EXPECT_DOUBLE_EQ(list[1].bpm, 121.0);
    EXPECT_EQ(list[1].analysis.path, "new.mp3");
    EXPECT_NE(a.adapter.library.findByPath("new.mp3"), nullptr);

    // Merging the same list again finds both names, giving two updates and no growth.
    EXPECT_EQ(a.adapter.mergeCloudTracks(pulled), std::make_pair(0, 2));
    EXPECT_EQ(a.tracks().size(), 2u);
}

// A record whose name could lead out of the music folder never reaches the list or the library.
TEST(CloudMerge, RecordsWithoutABareFileNameAreSkipped)
{
    Adapter a({});
    TrackRecord hostile = cloudTrack("a.mp3", 120.0);
    // Merge checks names itself, so a record built past the reader's checks is still refused; an
    // empty name is refused too.
    hostile.fileName = "../a.mp3";
    TrackRecord empty = cloudTrack("a.mp3", 120.0);
    empty.fileName = "";
    EXPECT_EQ(a.adapter.mergeCloudTracks({hostile, empty}), std::make_pair(0, 0));
    EXPECT_TRUE(a.tracks().empty());
    EXPECT_TRUE(a.adapter.library.entries().empty());
}

TEST(JsonSafety, ReadsNumbersAsTheServiceCountsThem)
{
    EXPECT_EQ(jsonInt64(juce::var(12)), 12);
    // Fractions are truncated toward zero, as -12.9 giving -12 shows. A value too large for int64
    // is clamped to its maximum, and strings and booleans give 0.
    EXPECT_EQ(jsonInt64(juce::var(12.9)), 12);
    EXPECT_EQ(jsonInt64(juce::var(-12.9)), -12);
    EXPECT_EQ(jsonInt64(juce::var(static_cast<juce::int64>(1765630000123))), 1765630000123);
    EXPECT_EQ(jsonInt64(juce::var(1e300)), std::numeric_limits<juce::int64>::max());
    EXPECT_EQ(jsonInt64(juce::var("12")), 0);
    EXPECT_EQ(jsonInt64(juce::var(true)), 0);
}
