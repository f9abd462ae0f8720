/*
 * Tests for TrackLibrary: loading and saving its JSON file, and the upsert, findByPath, entries
 * and unmeasuredEntries lookups over its public records vector. The fixture gives each test an
 * empty folder of its own. A golden text pins the exact bytes save writes, and load reads them
 * back to the same records. The tests show that loading a missing file gives an empty library and
 * sets path. A refused load leaves both records and path as they were. Save leaves no temporary
 * behind and changes neither records nor path. Upsert matches records by exact, case-sensitive
 * path.
 */
#include "sarvel/track_library.h"

#include "analysis_fixtures.h"

#include <gtest/gtest.h>

#include <csignal>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using sarvel::TrackAnalysis;
using sarvel::TrackLibrary;
using sarvel::fixtures::expectSameRecord;
using sarvel::fixtures::fullRecord;

namespace fs = std::filesystem;

namespace
{
// Only path and title are set; every other field keeps the TrackAnalysis default, which the second
// golden record shows when written (loudness_db -99, bpm_scale 1, source "local").
TrackAnalysis recordAt(const std::string& path, const std::string& title = "")
{
    TrackAnalysis r;
    r.path = path;
    r.title = title;
    return r;
}

// Two records: one with every kind of value and two sections, one with defaults only.
std::vector<TrackAnalysis> goldenRecords()
{
    TrackAnalysis a;
    a.path = "/music/夜曲.flac";
    a.title = "夜曲";
    a.artist = "Jay";
    a.duration_s = 226.5;
    a.has_bpm = true;
    a.bpm = 126;
    a.bpm_confidence = 0.875;
    a.first_beat_s = 0.123456;
    a.camelot = "8A";
    a.key_confidence = 0.5;
    a.energy = 7.25;
    a.loudness_db = -8.5;
    // Segment fields go in the order kind, start_beat, end_beat, energy, matching the order the
    // golden text lists them.
    a.segments = {{"intro", 0, 16, 3.5}, {"chorus", 16, 48, 8}};
    a.mix_in_beat = 8;
    a.mix_out_beat = 40;
    a.low_in = 0.25;
    a.low_out = 0.625;
    a.analyser_version = 2;
    // Calibration fields go in the order manual, first_beat_offset_s, bpm_scale, nudge_ms,
    // downbeat_beat, as the golden text writes them.
    a.calibration = {true, -0.015, 0.5, 12.5, 2};
    return {a, recordAt("b.mp3")};
}

const char* const kGoldenText = R"([
  {
    "path": "/music/夜曲.flac",
    "title": "夜曲",
    "artist": "Jay",
    "duration_s": 226.500000,
    "has_bpm": true,
    "bpm": 126,
    "bpm_confidence": 0.875000,
    "first_beat_s": 0.123456,
    "camelot": "8A",
    "key_confidence": 0.500000,
    "energy": 7.250000,
    "loudness_db": -8.500000,
    "segments": [
      {
        "kind": "intro",
        "start_beat": 0,
        "end_beat": 16,
        "energy": 3.500000
      },
      {
        "kind": "chorus",
        "start_beat": 16,
        "end_beat": 48,
        "energy": 8
      }
    ],
    "mix_in_beat": 8,
    "mix_out_beat": 40,
    "low_in": 0.250000,
    "low_out": 0.625000,
    "analyser_version": 2,
    "calibration": {
      "manual": true,
      "first_beat_offset_s": -0.015000,
      "bpm_scale": 0.500000,
      "nudge_ms": 12.500000,
      "downbeat_beat": 2
    },
    "source": "local"
  },
  {
    "path": "b.mp3",
    "title": "",
    "artist": "",
    "duration_s": 0,
    "has_bpm": false,
    "bpm": 0,
    "bpm_confidence": 0,
    "first_beat_s": 0,
    "camelot": "",
    "key_confidence": 0,
    "energy": 0,
    "loudness_db": -99,
    "segments": [],
    "mix_in_beat": 0,
    "mix_out_beat": 0,
    "low_in": 0,
    "low_out": 0,
    "analyser_version": 0,
    "calibration": {
      "manual": false,
      "first_beat_offset_s": 0,
      "bpm_scale": 1,
      "nudge_ms": 0,
      "downbeat_beat": 0
    },
    "source": "local"
  }
]
)";

// Each test gets a fresh folder of its own, under the build's test output when CTest runs it.
class TrackLibraryFiles : public ::testing::Test
{
  protected:
    // The folder is named suite.test so tests never share files. remove_all runs first because
    // TearDown keeps a failed test's folder, and a rerun must start empty.
    void SetUp() override
    {
        const char* output = std::getenv("TOVANEL_TEST_OUTPUT");
        const fs::path base = output != nullptr ? fs::path(output) : fs::temp_directory_path();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = base / "track_library" / (std::string(info->test_suite_name()) + "." + info->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
    }

    // A failed test's folder is kept so its files, including any .actual text, can be inspected.
    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(folder);
    }

    // u8path turns the UTF-8 name into a correct native path, and the result is given back as
    // UTF-8 because the library takes std::string paths.
    std::string file(const std::string& name) const { return (folder / fs::u8path(name)).u8string(); }

    // Binary mode writes the bytes unchanged, so the CRLF and byte-order-mark cases reach the
    // loader exactly as built.
    static void writeFile(const std::string& path, const std::string& bytes)
    {
        std::ofstream out(fs::u8path(path), std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    // A missing file reads as an empty string, because rdbuf of a stream that failed to open
    // inserts nothing.
    static std::string readFile(const std::string& path)
    {
        std::ifstream in(fs::u8path(path), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The names are sorted so the listing can be compared with an exact vector; the tests use it
    // to show that no temporary file is left.
    std::vector<std::string> folderListing() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().u8string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path folder;
};

// ASSERT_EQ inside a void helper returns only from the helper, so a size mismatch skips the
// per-record checks. SCOPED_TRACE tags each failure with its index.
void expectSameRecords(const std::vector<TrackAnalysis>& a, const std::vector<TrackAnalysis>& b)
{
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        SCOPED_TRACE("record " + std::to_string(i));
        expectSameRecord(a[i], b[i]);
    }
}
} // namespace

// The record pushed before load shows that load of a missing file clears what was there, yet still
// answers true and takes the path.
TEST_F(TrackLibraryFiles, MissingFileIsAnEmptyLibraryAndSavesAsEmptyArray)
{
    TrackLibrary library;
    library.records.push_back(recordAt("old"));
    const std::string path = file("library.json");
    EXPECT_TRUE(library.load(path));
    EXPECT_TRUE(library.records.empty());
    EXPECT_EQ(library.path, path);
    EXPECT_TRUE(library.save(path));
    EXPECT_EQ(readFile(path), "[]\n");
}

// On a mismatch, the actual text is written beside the file so it can be diffed against
// kGoldenText, since TearDown keeps the folder of a failed test.
TEST_F(TrackLibraryFiles, SaveWritesTheExactLayout)
{
    TrackLibrary library;
    library.records = goldenRecords();
    const std::string path = file("library.json");
    ASSERT_TRUE(library.save(path));
    const std::string written = readFile(path);
    if (written != kGoldenText)
        writeFile(path + ".actual", written);
    EXPECT_EQ(written, kGoldenText);
    EXPECT_EQ(folderListing(), (std::vector<std::string>{"library.json"})); // no temporary left behind
}

// The CRLF pass puts a CR before every LF, so the loader must treat both line endings as
// whitespace. Each pass uses its own file name.
TEST_F(TrackLibraryFiles, GoldenTextLoadsToItsRecords)
{
    for (const bool crlf : {false, true})
    {
        std::string text = kGoldenText;
        if (crlf)
        {
            std::string withCr;
            for (char c : text)
            {
                if (c == '\n')
                    withCr += '\r';
                withCr += c;
            }
            text = withCr;
        }
        const std::string path = file(crlf ? "crlf.json" : "lf.json");
        writeFile(path, text);
        TrackLibrary library;
        ASSERT_TRUE(library.load(path)) << "crlf " << crlf;
        expectSameRecords(library.records, goldenRecords());
    }
}

// The library holds 61 records: one plain fullRecord, then 60 with their own paths, mix_in_beat
// values and segment counts cycling 0, 1, 2, 3.
TEST_F(TrackLibraryFiles, FullRecordsRoundTripThroughTheFile)
{
    TrackLibrary library;
    library.records.push_back(fullRecord());
    // Enough records to span several 8192-byte read blocks.
    for (int i = 0; i < 60; ++i)
    {
        TrackAnalysis r = fullRecord();
        r.path = "/曲库/track " + std::to_string(i) + ".mp3";
        r.mix_in_beat = i;
        r.segments.resize(static_cast<std::size_t>(i % 4));
        library.records.push_back(r);
    }
    const std::string path = file("library.json");
    ASSERT_TRUE(library.save(path));
    // The size check proves that the file really crosses several 8192-byte blocks, so records
    // split across block edges are exercised.
    ASSERT_GT(readFile(path).size(), 3 * 8192u);

    TrackLibrary loaded;
    ASSERT_TRUE(loaded.load(path));
    expectSameRecords(loaded.records, library.records);
    EXPECT_EQ(loaded.path, path);

    // Saving what was loaded writes the same bytes again.
    const std::string again = file("again.json");
    // Byte equality after a load and re-save shows that fullRecord values survive a round trip
    // without drifting.
    ASSERT_TRUE(loaded.save(again));
    EXPECT_EQ(readFile(again), readFile(path));
}

TEST_F(TrackLibraryFiles, ChinesePathsLoadAndSave)
{
    // The subfolder is created first because save does not create missing folders, as
    // SaveIntoAMissingFolderFails shows.
    fs::create_directories(folder / fs::u8path("音乐库"));
    const std::string path = file("音乐库/曲库 library.json");
    TrackLibrary library;
    library.records = goldenRecords();
    ASSERT_TRUE(library.save(path));
    EXPECT_TRUE(fs::exists(fs::u8path(path)));
    EXPECT_EQ(readFile(path), kGoldenText);
    TrackLibrary loaded;
    ASSERT_TRUE(loaded.load(path));
    EXPECT_EQ(loaded.path, path);
    expectSameRecords(loaded.records, goldenRecords());
}

// Every case starts from a library loaded from good.json, so a refused load must keep that one
// record and good.json as path. The cases cover a byte-order mark, trailing text after the array,
// and 600 nested arrays, all of which are refused.
TEST_F(TrackLibraryFiles, TextThatIsNotAnArrayLeavesTheLibraryAlone)
{
    struct
    {
        const char* name;
        std::string text;
    } cases[] = {{"object", R"({"path":"x"})"},
                 {"malformed", R"([{"path":"x"},)"},
                 {"empty file", ""},
                 {"whitespace", " \r\n"},
                 {"byte-order mark", "\xEF\xBB\xBF[]"},
                 {"null", "null"},
                 {"string", "\"[]\""},
                 {"two arrays", "[][]"},
                 {"too deep", std::string(600, '[') + std::string(600, ']')}};
    const std::string good = file("good.json");
    writeFile(good, R"([{"path":"kept"}])");
    for (const auto& c : cases)
    {
        TrackLibrary library;
        ASSERT_TRUE(library.load(good));
        const std::string bad = file("bad.json");
        writeFile(bad, c.text);
        EXPECT_FALSE(library.load(bad)) << c.name;
        ASSERT_EQ(library.records.size(), 1u) << c.name;
        EXPECT_EQ(library.records[0].path, "kept") << c.name;
        EXPECT_EQ(library.path, good) << c.name;
    }
}

// Elements that are not objects, or that lack a non-empty string path, are dropped. Unknown
// members such as "extra" are ignored. A path listed twice keeps both records, findByPath returns
// the first of them, and upsert replaces only that first one.
TEST_F(TrackLibraryFiles, UnreadableElementsAreDropped)
{
    const std::string path = file("library.json");
    writeFile(path, R"([5, {"title":"no path"}, {"path":""}, {"path":"a","title":"A"}, "s", null, [],
                       {"path":7}, {"path":"b","extra":{"x":1}}, {"path":"a","title":"again"}])");
    TrackLibrary library;
    ASSERT_TRUE(library.load(path));
    ASSERT_EQ(library.records.size(), 3u);
    EXPECT_EQ(library.records[0].path, "a");
    EXPECT_EQ(library.records[1].path, "b");
    EXPECT_EQ(library.records[2].title, "again"); // a listed-twice path keeps both records
    EXPECT_EQ(library.findByPath("a")->title, "A");

    TrackAnalysis update = recordAt("a", "updated");
    library.upsert(update);
    EXPECT_EQ(library.records[0].title, "updated");
    EXPECT_EQ(library.records[2].title, "again");
}

// A folder at the path makes load answer false with the records kept, and save answer false with
// the folder untouched and no temporary beside it.
TEST_F(TrackLibraryFiles, AFolderAtThePathIsNotALibrary)
{
    const std::string path = file("library.json");
    fs::create_directories(fs::u8path(path));
    TrackLibrary library;
    library.records = goldenRecords();
    EXPECT_FALSE(library.load(path));
    EXPECT_EQ(library.records.size(), 2u);
    EXPECT_FALSE(library.save(path));
    EXPECT_TRUE(fs::is_directory(fs::u8path(path)));
    EXPECT_EQ(folderListing(), (std::vector<std::string>{"library.json"}));
}

// The first save makes the golden file. A third record then makes the next text longer than the
// 64-byte limit, so that save must fail partway.
TEST_F(TrackLibraryFiles, FailedSaveLeavesTheOldFileIntact)
{
    const std::string path = file("library.json");
    TrackLibrary library;
    library.records = goldenRecords();
    ASSERT_TRUE(library.save(path));

    // A save whose text cannot be written (here: a file size limit, which binds root too, in a child
    // process so the test run keeps its own limits) fails and leaves the old file and nothing else.
    library.records.push_back(library.records.front());
    // The child inherits a copy of the library. Its exit code answers the test: 0 when save
    // returned false, 1 when it returned true.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::signal(SIGXFSZ, SIG_IGN);
        // SIGXFSZ is ignored so that a write past the limit fails with an error instead of killing
        // the child.
        const rlimit limit{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(library.save(path) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save answered true";
    EXPECT_EQ(readFile(path), kGoldenText);
    // Only library.json may remain in the folder, so no partial temporary file was left by the
    // failed save.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::u8path(path).parent_path()), fs::directory_iterator()),
              1);

    // After the failure, a normal save in the parent still replaces the file, so the failed
    // attempt left nothing that blocks writing.
    library.records.clear();
    EXPECT_TRUE(library.save(path));
    EXPECT_EQ(readFile(path), "[]\n");
}

// Both a path in a missing folder and an empty path are refused, and neither creates anything in
// the test folder.
TEST_F(TrackLibraryFiles, SaveIntoAMissingFolderFails)
{
    TrackLibrary library;
    library.records = goldenRecords();
    EXPECT_FALSE(library.save(file("no such folder/library.json")));
    EXPECT_FALSE(library.save(""));
    EXPECT_TRUE(folderListing().empty());
}

// Loading the missing first.json succeeds and sets path. Saving to second.json keeps that path and
// the records exactly as they were.
TEST_F(TrackLibraryFiles, SaveChangesNeitherRecordsNorPath)
{
    const std::string first = file("first.json");
    TrackLibrary library;
    ASSERT_TRUE(library.load(first));
    library.upsert(fullRecord());
    ASSERT_TRUE(library.save(file("second.json")));
    EXPECT_EQ(library.path, first);
    ASSERT_EQ(library.records.size(), 1u);
    expectSameRecord(library.records[0], fullRecord());
}

// Upsert treats an empty path like any other key, replacing the first record in place. Save writes
// that record, but the next load drops it for its empty path.
TEST_F(TrackLibraryFiles, EmptyPathRecordIsDroppedByTheNextLoad)
{
    TrackLibrary library;
    library.upsert(recordAt("", "nameless"));
    library.upsert(recordAt("x.mp3"));
    ASSERT_EQ(library.records.size(), 2u);
    EXPECT_EQ(library.findByPath(""), &library.records[0]);
    library.upsert(recordAt("", "still nameless"));
    ASSERT_EQ(library.records.size(), 2u);
    EXPECT_EQ(library.records[0].title, "still nameless");

    const std::string path = file("library.json");
    ASSERT_TRUE(library.save(path));
    TrackLibrary loaded;
    ASSERT_TRUE(loaded.load(path));
    ASSERT_EQ(loaded.records.size(), 1u);
    EXPECT_EQ(loaded.records[0].path, "x.mp3");
}

// The same path is upserted three times with manual calibrations; the last one replaces the
// earlier ones whole, including its bpm of 120.
TEST_F(TrackLibraryFiles, CalibratingTwiceSavesTheSecondCalibration)
{
    TrackLibrary library;
    TrackAnalysis track = goldenRecords()[1];
    library.upsert(track);
    track.calibration = {true, 0.1, 1.0, 0, 0};
    library.upsert(track);
    track.calibration = {true, 0.2, 0.5, 7, 1};
    track.bpm = 120;
    library.upsert(track);
    const std::string path = file("library.json");
    ASSERT_TRUE(library.save(path));
    TrackLibrary loaded;
    ASSERT_TRUE(loaded.load(path));
    ASSERT_EQ(loaded.records.size(), 1u);
    expectSameRecord(loaded.records[0], track);
}

// New paths are appended in call order. A known path is replaced at its own index (b stays at 1).
// "B" differs from "b", so it is appended as a fourth record.
TEST(TrackLibrary, UpsertAppendsNewPathsAndReplacesKnownOnesInPlace)
{
    TrackLibrary library;
    library.upsert(recordAt("a", "A"));
    library.upsert(recordAt("b", "B"));
    library.upsert(recordAt("c", "C"));
    library.upsert(recordAt("b", "B2"));
    ASSERT_EQ(library.records.size(), 3u);
    EXPECT_EQ(library.records[1].path, "b");
    EXPECT_EQ(library.records[1].title, "B2");
    library.upsert(recordAt("B", "other case"));
    EXPECT_EQ(library.records.size(), 4u);
}

// A stored record with a manual calibration keeps its grid when a non-manual record arrives. bpm,
// bpm_confidence, first_beat_s, the mix beats and the calibration come from the stored record, and
// every other field, has_bpm and analyser_version included, comes from the incoming one.
TEST(TrackLibrary, ImportOverManualCalibrationKeepsTheUsersGrid)
{
    TrackAnalysis stored = fullRecord(); // manual calibration
    TrackAnalysis imported;
    imported.path = stored.path;
    imported.title = "new title";
    imported.artist = "new artist";
    imported.camelot = "3B";
    imported.energy = 1.5;
    imported.segments = {{"verse", 0, 32, 4}};
    imported.has_bpm = false;
    imported.analyser_version = 1;
    imported.bpm = 99;
    imported.bpm_confidence = 0.1;
    imported.first_beat_s = 2;
    imported.mix_in_beat = 1;
    imported.mix_out_beat = 2;
    imported.source = "seed";

    TrackLibrary library;
    library.upsert(recordAt("first"));
    library.upsert(stored);
    library.upsert(imported);
    ASSERT_EQ(library.records.size(), 2u);

    TrackAnalysis expected = imported;
    expected.bpm = stored.bpm;
    expected.bpm_confidence = stored.bpm_confidence;
    expected.first_beat_s = stored.first_beat_s;
    expected.mix_in_beat = stored.mix_in_beat;
    expected.mix_out_beat = stored.mix_out_beat;
    expected.calibration = stored.calibration;
    expectSameRecord(library.records[1], expected);
}

// An incoming manual calibration replaces the stored record whole, whether or not the stored one
// was manual.
TEST(TrackLibrary, ManualIncomingRecordReplacesWhole)
{
    for (const bool storedManual : {false, true})
    {
        TrackAnalysis stored = fullRecord();
        stored.calibration.manual = storedManual;
        TrackAnalysis incoming = recordAt(stored.path, "calibrated");
        incoming.bpm = 100;
        incoming.calibration = {true, 0.3, 2.0, -5, 3};
        TrackLibrary library;
        library.upsert(stored);
        library.upsert(incoming);
        ASSERT_EQ(library.records.size(), 1u);
        expectSameRecord(library.records[0], incoming);
    }
    // Neither side manual: plain replacement too.
    TrackAnalysis stored = fullRecord();
    stored.calibration.manual = false;
    TrackLibrary library;
    library.upsert(stored);
    library.upsert(recordAt(stored.path, "plain"));
    expectSameRecord(library.records[0], recordAt(stored.path, "plain"));
}

// entries and findByPath hand out pointers into the records vector itself, so writes through them
// change the stored record. These pointers are invalidated by any vector growth.
TEST(TrackLibrary, LookupsPointIntoTheRecords)
{
    TrackLibrary library;
    library.upsert(recordAt("a"));
    library.upsert(recordAt("b"));
    const auto all = library.entries();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], &library.records[0]);
    EXPECT_EQ(all[1], &library.records[1]);
    EXPECT_EQ(library.findByPath("b"), &library.records[1]);
    EXPECT_EQ(library.findByPath("c"), nullptr);
    library.findByPath("a")->title = "changed through the pointer";
    EXPECT_EQ(library.records[0].title, "changed through the pointer");

    const TrackLibrary& constant = library;
    EXPECT_EQ(constant.findByPath("a"), &library.records[0]);
    EXPECT_EQ(constant.entries().size(), 2u);
}

// In these four cases, a record counts as unmeasured when it lacks a bpm or its analyser_version
// is below 2. The unmeasured records come back in records order.
TEST(TrackLibrary, UnmeasuredEntriesFollowTheMeasuredRule)
{
    auto make = [](const std::string& path, int version, bool hasBpm)
    {
        TrackAnalysis r = recordAt(path);
        r.analyser_version = version;
        r.has_bpm = hasBpm;
        return r;
    };
    TrackLibrary library;
    library.upsert(make("v2 no bpm", 2, false));
    library.upsert(make("v2 bpm", 2, true));
    library.upsert(make("v1 bpm", 1, true));
    library.upsert(make("v3 bpm", 3, true));
    const auto unmeasured = library.unmeasuredEntries();
    ASSERT_EQ(unmeasured.size(), 2u);
    EXPECT_EQ(unmeasured[0], &library.records[0]);
    EXPECT_EQ(unmeasured[1], &library.records[2]);
    const TrackLibrary& constant = library;
    EXPECT_EQ(constant.unmeasuredEntries().size(), 2u);
}
