#include "tovanel/EngineAdapter.h"
#include "tovanel/Utf8Text.h"

#include "AdapterTestSupport.h"
#include "CallbackDriver.h"
#include "EngineAdapterProbe.h"
#include "TestAudioFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace tovanel;
using namespace tovanel::testsupport;

namespace
{
// A short stereo file of the reference signal at 44,100 Hz.
juce::File writeSong(const juce::File& file, int frames = 4410)
{
    juce::String error;
    file.getParentDirectory().createDirectory();
    EXPECT_TRUE(writeAudioFile(file, makeReference(2, 44100.0, frames), 2, 44100, error)) << error;
    return file;
}

std::string pathOf(const juce::File& file)
{
    return file.getFullPathName().toStdString();
}

// A fully analysed library entry.
sarvel::TrackAnalysis analysedEntry(const std::string& path, const std::string& title)
{
    sarvel::TrackAnalysis a;
    a.path = path;
    a.title = title;
    a.artist = "Some Artist";
    a.duration_s = 201.5;
    a.has_bpm = true;
    a.bpm = 128.0;
    a.first_beat_s = 0.25;
    a.camelot = "6A";
    a.energy = 7.5;
    a.loudness_db = -8.0;
    a.mix_in_beat = 16;
    a.mix_out_beat = 300;
    a.analyser_version = 2;
    a.segments.push_back({"intro", 0, 16, 3.0});
    return a;
}

void saveLibrary(const juce::File& file, const std::vector<sarvel::TrackAnalysis>& entries)
{
    sarvel::TrackLibrary library;
    for (const auto& e : entries)
        library.upsert(e);
    ASSERT_TRUE(library.save(pathOf(file)));
}

std::vector<TrackRecord> snapshot(EngineAdapter& adapter)
{
    const auto lock = adapter.lockTracks();
    return adapter.tracks;
}
} // namespace

TEST(TrackList, LibraryFileLivesInTheApplicationDataFolder)
{
    const juce::File expected = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
                                    .getChildFile("Tovanel")
                                    .getChildFile("library.json");
    EXPECT_EQ(EngineAdapter::libraryFile(), expected);
}

// Each entry becomes a record: its fields, its file name (from the path, else from the title), its
// title (else the file name), measured when the grid was measured, missing when its file is absent.
TEST(TrackList, LoadBuildsOneRecordPerEntry)
{
    ScratchFolder scratch(currentTestName());
    const juce::File present = writeSong(scratch.file("present.wav"));
    sarvel::TrackAnalysis first = analysedEntry(pathOf(present), "");
    sarvel::TrackAnalysis second = analysedEntry(pathOf(scratch.file("absent.wav")), "Absent Song");
    second.analyser_version = 1; // an older analyser: the grid counts as not measured
    sarvel::TrackAnalysis third = analysedEntry(pathOf(scratch.folder()) + "/", "Folder Song.mp3");
    const juce::File libraryFile = scratch.file("library.json");
    saveLibrary(libraryFile, {first, second, third});

    EngineAdapter adapter(programFormats());
    ASSERT_TRUE(adapter.loadLibrary(libraryFile));
    EXPECT_EQ(adapter.libraryPath, libraryFile);
    const std::vector<TrackRecord> list = snapshot(adapter);
    ASSERT_EQ(list.size(), 3u);

    const TrackRecord& r = list[0];
    EXPECT_EQ(r.path, pathOf(present));
    EXPECT_EQ(r.fileName, "present.wav");
    EXPECT_EQ(r.title, "present.wav");
    EXPECT_EQ(r.artist, "Some Artist");
    EXPECT_EQ(r.durationSec, 201.5);
    EXPECT_EQ(r.bpm, 128.0);
    EXPECT_EQ(r.firstBeatSec, 0.25);
    EXPECT_EQ(r.camelot, "6A");
    EXPECT_EQ(r.energy, 7.5);
    EXPECT_EQ(r.loudnessDb, -8.0);
    EXPECT_EQ(r.mixInBeat, 16);
    EXPECT_EQ(r.mixOutBeat, 300);
    EXPECT_TRUE(r.measured);
    EXPECT_FALSE(r.missing);
    EXPECT_TRUE(r.samples.empty());
    EXPECT_EQ(r.engineIndex, -1);
    EXPECT_EQ(r.analysis.segments.size(), 1u);

    EXPECT_EQ(list[1].title, "Absent Song");
    EXPECT_FALSE(list[1].measured);
    EXPECT_TRUE(list[1].missing);

    EXPECT_EQ(list[2].fileName, "Folder Song.mp3");
    EXPECT_TRUE(list[2].missing) << "a folder is not a file";
}

// A bare file name (a track that came from the cloud) is looked for in the current directory.
TEST(TrackList, BareFileNameIsLookedForInTheCurrentDirectory)
{
    ScratchFolder scratch(currentTestName());
    writeSong(scratch.file("here.wav"));
    const juce::File libraryFile = scratch.file("library.json");
    saveLibrary(libraryFile,
                {analysedEntry("here.wav", "Here"), analysedEntry("elsewhere.wav", "Elsewhere")});

    const juce::File previous = juce::File::getCurrentWorkingDirectory();
    scratch.folder().setAsCurrentWorkingDirectory();
    EngineAdapter adapter(programFormats());
    const bool loaded = adapter.loadLibrary(libraryFile);
    previous.setAsCurrentWorkingDirectory();
    ASSERT_TRUE(loaded);
    const std::vector<TrackRecord> list = snapshot(adapter);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_FALSE(list[0].missing);
    EXPECT_TRUE(list[1].missing);
}

// A library file that does not exist loads as an empty list; one that is not a JSON array fails and
// leaves the list and the library as they were.
TEST(TrackList, MissingOrMalformedLibraryFile)
{
    ScratchFolder scratch(currentTestName());
    const juce::File good = scratch.file("library.json");
    saveLibrary(good, {analysedEntry(pathOf(scratch.file("x.wav")), "X")});
    EngineAdapter adapter(programFormats());
    ASSERT_TRUE(adapter.loadLibrary(good));
    ASSERT_EQ(snapshot(adapter).size(), 1u);

    const juce::File object = scratch.file("object.json");
    ASSERT_TRUE(object.replaceWithText("{\"path\": \"x.wav\"}"));
    EXPECT_FALSE(adapter.loadLibrary(object));
    EXPECT_EQ(snapshot(adapter).size(), 1u);
    EXPECT_EQ(adapter.library.records.size(), 1u);

    EXPECT_TRUE(adapter.loadLibrary(scratch.file("none.json")));
    EXPECT_TRUE(snapshot(adapter).empty());
}

// Saving writes the library's entries, not the list, creating the folders on the way.
TEST(TrackList, SaveCreatesTheFolderAndWritesTheLibrary)
{
    ScratchFolder scratch(currentTestName());
    const juce::File song = writeSong(scratch.file("song.wav"));
    EngineAdapter adapter(programFormats());
    juce::String error;
    ASSERT_TRUE(adapter.importFile(song, error)) << error;

    const juce::File target = scratch.file("deep").getChildFile("er").getChildFile("library.json");
    ASSERT_TRUE(adapter.saveLibrary(target));
    EXPECT_EQ(adapter.libraryPath, target);
    sarvel::TrackLibrary reread;
    ASSERT_TRUE(reread.load(pathOf(target)));
    ASSERT_EQ(reread.records.size(), 1u);
    EXPECT_EQ(reread.records[0].path, pathOf(song));
    EXPECT_EQ(reread.records[0].title, "song");
}

// Decoding through the adapter: the decoded length, and the failures' texts.
TEST(TrackList, DecodingThroughTheAdapter)
{
    ScratchFolder scratch(currentTestName());
    EngineAdapter adapter(programFormats());
    std::vector<float> out;
    double seconds = 0.0;
    juce::String error;

    juce::File rate48k = scratch.file("48k.wav");
    ASSERT_TRUE(writeAudioFile(rate48k, makeReference(2, 48000.0, 48000), 2, 48000, error)) << error;
    ASSERT_TRUE(adapter.decodeToStereo44k(rate48k, out, seconds, error));
    EXPECT_EQ(out.size(), 2u * 44164u);
    EXPECT_EQ(seconds, 44164.0 / 44100.0);

    juce::File oneFrame = scratch.file("one.wav");
    ASSERT_TRUE(writeAudioFile(oneFrame, {0.25f}, 1, 8000, error)) << error;
    ASSERT_TRUE(adapter.decodeToStereo44k(oneFrame, out, seconds, error));
    EXPECT_EQ(out.size(), 2u * 70u);

    const juce::File text = scratch.file("text.wav");
    ASSERT_TRUE(text.replaceWithText("not audio at all"));
    EXPECT_FALSE(adapter.decodeToStereo44k(text, out, seconds, error));
    EXPECT_EQ(error, "cannot decode: text.wav (unsupported or corrupt)");

    const juce::File absent = scratch.file("absent.wav");
    EXPECT_FALSE(adapter.importFile(absent, error));
    EXPECT_EQ(error, "file not found: " + absent.getFullPathName());
    EXPECT_FALSE(adapter.importFile(text, error));
    EXPECT_EQ(error, "cannot decode: text.wav (unsupported or corrupt)");
    EXPECT_TRUE(snapshot(adapter).empty());
    EXPECT_TRUE(adapter.library.records.empty());
}

// A new file becomes a decoded, unanalysed record at the end of the list and an entry of the
// library; a second file of the same name, wherever it lies, adds nothing.
TEST(TrackList, ImportAddsAFileOnceByName)
{
    ScratchFolder scratch(currentTestName());
    const juce::File song = writeSong(scratch.file("one").getChildFile("Song Name.wav"));
    const juce::File twin = writeSong(scratch.file("two").getChildFile("Song Name.wav"), 999);
    EngineAdapter adapter(programFormats());
    juce::String error;
    ASSERT_TRUE(adapter.importFile(song, error)) << error;

    std::vector<TrackRecord> list = snapshot(adapter);
    ASSERT_EQ(list.size(), 1u);
    const TrackRecord& r = list[0];
    EXPECT_EQ(r.path, pathOf(song));
    EXPECT_EQ(r.fileName, "Song Name.wav");
    EXPECT_EQ(r.title, "Song Name");
    EXPECT_EQ(r.samples.size(), 2u * (4410u + 64u));
    EXPECT_EQ(r.durationSec, 4474.0 / 44100.0);
    EXPECT_FALSE(r.missing);
    EXPECT_FALSE(r.measured);
    EXPECT_EQ(r.bpm, 0.0);
    EXPECT_EQ(r.analysis.path, pathOf(song));
    EXPECT_EQ(r.analysis.title, "Song Name");
    EXPECT_EQ(r.analysis.duration_s, r.durationSec);
    EXPECT_FALSE(r.analysis.has_bpm);
    EXPECT_EQ(r.analysis.source, "local");
    ASSERT_NE(adapter.library.findByPath(pathOf(song)), nullptr);

    error = "untouched";
    EXPECT_TRUE(adapter.importFile(twin, error));
    EXPECT_EQ(error, "untouched");
    list = snapshot(adapter);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].path, pathOf(song));
    EXPECT_EQ(adapter.library.records.size(), 1u);
}

// Importing a file whose name matches a missing record replaces that record by a decoded one at the
// end of the list that carries the old record's data under the new path.
TEST(TrackList, ImportOverAMissingRecordCarriesItsData)
{
    ScratchFolder scratch(currentTestName());
    sarvel::TrackAnalysis old =
        analysedEntry(pathOf(scratch.file("elsewhere").getChildFile("tune.wav")), "My Tune");
    old.calibration.manual = true;
    old.calibration.bpm_scale = 1.01;
    const juce::File other = writeSong(scratch.file("other.wav"));
    const juce::File libraryFile = scratch.file("library.json");
    saveLibrary(libraryFile, {old, analysedEntry(pathOf(other), "Other")});

    EngineAdapter adapter(programFormats());
    ASSERT_TRUE(adapter.loadLibrary(libraryFile));
    ASSERT_TRUE(snapshot(adapter)[0].missing);

    const juce::File tune = writeSong(scratch.file("here").getChildFile("tune.wav"));
    juce::String error;
    ASSERT_TRUE(adapter.importFile(tune, error)) << error;
    const std::vector<TrackRecord> list = snapshot(adapter);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].title, "Other");
    const TrackRecord& r = list[1];
    EXPECT_EQ(r.path, pathOf(tune));
    EXPECT_EQ(r.fileName, "tune.wav");
    EXPECT_EQ(r.title, "My Tune");
    EXPECT_EQ(r.artist, "Some Artist");
    EXPECT_EQ(r.bpm, 128.0);
    EXPECT_EQ(r.firstBeatSec, 0.25);
    EXPECT_EQ(r.camelot, "6A");
    EXPECT_EQ(r.energy, 7.5);
    EXPECT_EQ(r.loudnessDb, -8.0);
    EXPECT_EQ(r.mixInBeat, 16);
    EXPECT_EQ(r.mixOutBeat, 300);
    EXPECT_TRUE(r.measured);
    EXPECT_FALSE(r.missing);
    EXPECT_EQ(r.durationSec, 4474.0 / 44100.0);
    EXPECT_EQ(r.analysis.path, pathOf(tune));
    EXPECT_EQ(r.analysis.duration_s, 201.5) << "the analysis is carried whole";
    EXPECT_TRUE(r.analysis.calibration.manual);
    EXPECT_EQ(r.analysis.calibration.bpm_scale, 1.01);
    ASSERT_NE(adapter.library.findByPath(pathOf(tune)), nullptr);
    EXPECT_EQ(adapter.library.findByPath(pathOf(tune))->title, "My Tune");
}

// The seed import: each element names a file in the folder, which is imported and given the
// element's analysis by the seed table; elements that cannot be applied are skipped uncounted.
TEST(TrackList, SeedImportAppliesTheElementsByTheTable)
{
    ScratchFolder scratch(currentTestName());
    writeSong(scratch.file("full.wav"));
    writeSong(scratch.file("sparse.wav"));
    writeSong(scratch.file("odd.wav"));
    writeSong(scratch.file("sub").getChildFile("deep.wav"));
    const juce::String seed = R"([
      {"path": "full.wav", "title": "Full", "artist": "A", "duration_s": 99.5, "has_bpm": false, "bpm": 126.5,
       "bpm_confidence": 0.9, "first_beat_s": 0.5, "camelot": "11B", "key_confidence": 0.8, "energy": 6.25,
       "loudness_db": -7.5, "mix_in_beat": 8, "mix_out_beat": 200, "low_in": 0.3, "low_out": 0.4,
       "analyser_version": 3, "segments": [{"kind": "intro", "start_beat": 0, "end_beat": 16, "energy": 2.5}, 5],
       "calibration": {"manual": true, "bpm_scale": 2.0}, "source": "cloud", "filename": "x", "seed": true},
      {"path": "sparse.wav", "bpm": 100},
      {"path": "odd.wav", "title": 5, "bpm": "128", "mix_in_beat": 7.9, "mix_out_beat": -3.7, "has_bpm": 1,
       "analyser_version": 1.5, "energy": true},
      {"path": "sub/deep.wav", "title": "Deep"},
      {"path": "absent.wav", "title": "Absent"},
      {"title": "No Path"},
      7
    ])";
    EngineAdapter adapter(programFormats());
    EXPECT_EQ(adapter.importSeedFeatures(seed, scratch.folder()), 3);

    const std::vector<TrackRecord> list = snapshot(adapter);
    ASSERT_EQ(list.size(), 4u);
    const TrackRecord& full = list[0];
    const double decoded = 4474.0 / 44100.0;
    EXPECT_EQ(full.title, "Full");
    EXPECT_EQ(full.artist, "A");
    EXPECT_EQ(full.bpm, 126.5);
    EXPECT_EQ(full.firstBeatSec, 0.5);
    EXPECT_EQ(full.camelot, "11B");
    EXPECT_EQ(full.energy, 6.25);
    EXPECT_EQ(full.loudnessDb, -7.5);
    EXPECT_EQ(full.mixInBeat, 8);
    EXPECT_EQ(full.mixOutBeat, 200);
    EXPECT_FALSE(full.measured) << "has_bpm false";
    EXPECT_EQ(full.durationSec, decoded) << "the record keeps its decoded length";
    const sarvel::TrackAnalysis& a = full.analysis;
    EXPECT_EQ(a.path, pathOf(scratch.file("full.wav")));
    EXPECT_EQ(a.duration_s, 99.5);
    EXPECT_EQ(a.bpm_confidence, 0.9);
    EXPECT_EQ(a.key_confidence, 0.8);
    EXPECT_EQ(a.low_in, 0.3);
    EXPECT_EQ(a.low_out, 0.4);
    EXPECT_EQ(a.analyser_version, 3);
    ASSERT_EQ(a.segments.size(), 1u);
    EXPECT_EQ(a.segments[0].kind, "intro");
    EXPECT_EQ(a.segments[0].end_beat, 16);
    EXPECT_EQ(a.segments[0].energy, 2.5);
    EXPECT_FALSE(a.calibration.manual) << "the seed's calibration is not read";
    EXPECT_EQ(a.calibration.bpm_scale, 1.0);
    EXPECT_EQ(a.source, "local");

    const TrackRecord& sparse = list[1];
    EXPECT_TRUE(sparse.measured) << "has_bpm and analyser_version default to true and 2";
    EXPECT_EQ(sparse.analysis.analyser_version, 2);
    EXPECT_EQ(sparse.analysis.duration_s, decoded);
    EXPECT_EQ(sparse.title, "");
    EXPECT_EQ(sparse.loudnessDb, -99.0);
    EXPECT_EQ(sparse.bpm, 100.0);

    const TrackRecord& odd = list[2];
    EXPECT_EQ(odd.title, "");
    EXPECT_EQ(odd.bpm, 0.0);
    EXPECT_EQ(odd.mixInBeat, 7);
    EXPECT_EQ(odd.mixOutBeat, -3);
    EXPECT_TRUE(odd.analysis.has_bpm) << "a number is no boolean: the default";
    EXPECT_EQ(odd.analysis.analyser_version, 1);
    EXPECT_EQ(odd.energy, 0.0);
    EXPECT_FALSE(odd.measured);

    const TrackRecord& deep = list[3];
    EXPECT_EQ(deep.fileName, "deep.wav");
    EXPECT_EQ(deep.title, "deep") << "a path with a folder part matches no record: default analysis";

    EXPECT_EQ(adapter.library.findByPath(pathOf(scratch.file("full.wav")))->title, "Full");
    EXPECT_EQ(adapter.importSeedFeatures("{\"path\": \"full.wav\"}", scratch.folder()), 0);
    EXPECT_EQ(adapter.importSeedFeatures("not json", scratch.folder()), 0);
}

// U+FFFD as UTF-8: what an ill-formed sequence shows as.
#define REPLACED "\xef\xbf\xbd"

namespace
{
// A library path whose bytes are not well-formed UTF-8.
struct IllFormedPathCase
{
    const char* name;
    std::string path; // below the scratch folder, or relative to the current directory
    bool relative;
    std::string decoy; // a file below the scratch folder under the name the path shows as; empty: none
};

void PrintTo(const IllFormedPathCase& c, std::ostream* os)
{
    *os << c.name;
}

class IllFormedLibraryPath : public testing::TestWithParam<IllFormedPathCase>
{
};
} // namespace

// A record whose path is not well-formed UTF-8 names a file that cannot be reached: loading never
// hangs (JUCE's path handling loops for ever on such a string) or overruns a buffer, the record shows
// as missing even where a file of its replaced name lies, an import of that file does not take it
// over, and the library written back keeps its bytes. The other records load, decode and play, a
// title that is not UTF-8 included.
TEST_P(IllFormedLibraryPath, RecordIsMissingAndKeptWhole)
{
    const IllFormedPathCase& c = GetParam();
    ScratchFolder scratch(currentTestName());
    const std::string hostilePath = c.relative ? c.path : pathOf(scratch.folder()) + "/" + c.path;
    const juce::File decoy = scratch.folder().getChildFile(textFromUtf8(c.decoy));
    const bool decoyPlays = decoy.hasFileExtension(".wav");
    if (decoyPlays)
        writeSong(decoy);
    else if (!c.decoy.empty())
    {
        ASSERT_TRUE(decoy.replaceWithText("a file of the name the path shows as"));
    }
    const juce::File good = writeSong(scratch.file("good.wav"));
    const juce::File named = writeSong(scratch.file("named.wav"));

    sarvel::TrackAnalysis hostile = analysedEntry(hostilePath, "Hostile \xff\xfe");
    hostile.artist = "\xc0\xaf";
    sarvel::TrackAnalysis oddTitle = analysedEntry(pathOf(named), "Title \xed\xa0\x80\xff");
    oddTitle.artist = "Band \xf0\x9f\x8e";
    const juce::File libraryFile = scratch.file("library.json");
    saveLibrary(libraryFile, {analysedEntry(pathOf(good), "Good"), hostile, oddTitle});

    auto adapter = std::make_unique<EngineAdapter>(programFormats());
    auto loaded = std::make_shared<std::atomic<bool>>(false);
    EngineAdapter* a = adapter.get();
    if (!returnsWithin([a, loaded, libraryFile] { loaded->store(a->loadLibrary(libraryFile)); }, 60))
    {
        adapter.release(); // still in use by the call that never returned
        FAIL() << "loading the library never returned";
    }
    ASSERT_TRUE(loaded->load());

    std::vector<TrackRecord> list = snapshot(*adapter);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_FALSE(list[0].missing);
    EXPECT_TRUE(list[1].missing) << "no file is looked for under a replaced name";
    EXPECT_EQ(list[1].path, hostilePath);
    EXPECT_EQ(list[1].analysis.path, hostilePath);
    EXPECT_EQ(list[1].title, hostile.title);
    EXPECT_EQ(utf8(list[1].title).toStdString(), "Hostile " REPLACED REPLACED);
    EXPECT_FALSE(list[2].missing);
    EXPECT_EQ(list[2].title, oddTitle.title);
    EXPECT_EQ(utf8(list[2].title).toStdString(), "Title " REPLACED REPLACED REPLACED REPLACED);
    EXPECT_EQ(utf8(list[2].artist).toStdString(), "Band " REPLACED);

    adapter->rebuildEngine(true);
    ASSERT_TRUE(waitFor([&] { return !adapter->rebuildPending() && adapter->backgroundWork() == 0; }, 60.0));
    list = snapshot(*adapter);
    EXPECT_EQ(adapter->queueLength.load(), 2);
    EXPECT_FALSE(list[0].samples.empty());
    EXPECT_TRUE(list[1].samples.empty());
    EXPECT_TRUE(list[1].missing);
    EXPECT_FALSE(list[2].samples.empty()) << "a title that is not UTF-8 still plays";

    if (decoyPlays)
    {
        juce::String error;
        ASSERT_TRUE(adapter->importFile(decoy, error)) << error;
        list = snapshot(*adapter);
        ASSERT_EQ(list.size(), 4u) << "the file of the replaced name is another track";
        EXPECT_EQ(list[1].path, hostilePath);
        EXPECT_TRUE(list[1].missing);
    }

    const juce::File savedFile = scratch.file("saved.json");
    ASSERT_TRUE(adapter->saveLibrary(savedFile));
    sarvel::TrackLibrary saved;
    ASSERT_TRUE(saved.load(pathOf(savedFile)));
    EXPECT_EQ(saved.records.size(), decoyPlays ? 4u : 3u);
    const sarvel::TrackAnalysis* kept = saved.findByPath(hostilePath);
    ASSERT_NE(kept, nullptr) << "the record keeps its path byte for byte";
    EXPECT_EQ(kept->title, hostile.title);
    EXPECT_EQ(kept->artist, hostile.artist);
    ASSERT_NE(saved.findByPath(pathOf(named)), nullptr);
    EXPECT_EQ(saved.findByPath(pathOf(named))->title, oddTitle.title);
    EXPECT_EQ(saved.findByPath(pathOf(named))->artist, oddTitle.artist);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, IllFormedLibraryPath,
    testing::Values(IllFormedPathCase{"IllFormedBytes", "a\xff\xfe.wav", false, "a" REPLACED REPLACED ".wav"},
                    IllFormedPathCase{"EndsInACutSequence", "b\xff\xff\xff\xf0", false,
                                      "b" REPLACED REPLACED REPLACED REPLACED},
                    IllFormedPathCase{"WithADoubleSlash", ".eay\xff\xff\xff.//x\xfe.wav", false,
                                      ".eay" REPLACED REPLACED REPLACED "./x" REPLACED ".wav"},
                    IllFormedPathCase{"RelativeWithADoubleSlash", ".eay\xff\xff\xff.//x", true, ""},
                    IllFormedPathCase{"Surrogate", "s\xed\xa0\x80.wav", false,
                                      "s" REPLACED REPLACED REPLACED ".wav"},
                    IllFormedPathCase{"OverlongSlash", "sub\xc0\xafo.wav", false, "sub/o.wav"},
                    IllFormedPathCase{"NulByte", std::string("n.wav\0.x", 8), false, "n.wav"},
                    // JUCE reads the overlong form of NUL as the end of the text, and its copy
                    // then writes the rest of the bytes past what it allocated.
                    IllFormedPathCase{"OverlongNulBeforeMore", "o\xc0\x80 and the rest of the name.wav",
                                      false, "o" REPLACED REPLACED " and the rest of the name.wav"}),
    [](const testing::TestParamInfo<IllFormedPathCase>& info) { return std::string(info.param.name); });

// A seed "path" that is not well-formed UTF-8 names no file: its element is skipped, even where a
// file of its replaced name (or of the name cut short at a NUL) lies in the folder, in the blocking
// and the background import alike; the other elements apply.
TEST(TrackList, SeedPathThatIsNotUtf8ImportsNothing)
{
    ScratchFolder scratch(currentTestName());
    writeSong(scratch.file("ok.wav"));
    writeSong(scratch.file("cut.wav"));
    ASSERT_TRUE(scratch.folder()
                    .getChildFile(textFromUtf8(REPLACED REPLACED REPLACED REPLACED))
                    .replaceWithText("a file of the name the path shows as"));
    writeSong(scratch.folder().getChildFile(textFromUtf8(".eay" REPLACED REPLACED REPLACED "./x.wav")));
    writeSong(scratch.folder().getChildFile(textFromUtf8("s" REPLACED REPLACED REPLACED ".wav")));
    writeSong(
        scratch.folder().getChildFile(textFromUtf8("o" REPLACED REPLACED " and the rest of the name.wav")));
    // Raw bytes in the text, as a JUCE string holds them when made from bytes without a check.
    const std::string json = "[{\"path\": \"\xff\xff\xff\xf0\", \"title\": \"Cut\"},"
                             " {\"path\": \"o\xc0\x80 and the rest of the name.wav\"},"
                             " {\"path\": \".eay\xff\xff\xff.//x.wav\"},"
                             " {\"path\": \"cut.wav\\u0000.x\"},"
                             " {\"path\": \"s\\ud800.wav\"},"
                             " {\"path\": \"ok.wav\", \"title\": \"Ok \xff\"}]";
    const juce::String seed(juce::CharPointer_UTF8(json.data()),
                            juce::CharPointer_UTF8(json.data() + json.size()));
    const juce::File folder = scratch.folder();

    const auto check = [](EngineAdapter& adapter)
    {
        const std::vector<TrackRecord> list = snapshot(adapter);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].fileName, "ok.wav");
        EXPECT_EQ(list[0].title, "Ok \xff");
        EXPECT_EQ(adapter.library.records.size(), 1u);
    };

    auto blocking = std::make_unique<EngineAdapter>(programFormats());
    auto applied = std::make_shared<std::atomic<int>>(-1);
    EngineAdapter* a = blocking.get();
    if (!returnsWithin([a, applied, seed, folder] { applied->store(a->importSeedFeatures(seed, folder)); },
                       60))
    {
        blocking.release(); // still in use by the call that never returned
        FAIL() << "the seed import never returned";
    }
    EXPECT_EQ(applied->load(), 1);
    check(*blocking);

    EngineAdapter background(programFormats());
    int count = -1;
    background.importSeedFeatures(seed, folder, [&count](int n) { count = n; });
    ASSERT_TRUE(waitFor(
        [&]
        {
            background.pollStatus(); // delivers the finished import
            return count >= 0;
        },
        60.0));
    EXPECT_EQ(count, 1);
    check(background);
}

// A calibration goes into the record's analysis and the library (saved when a file is known), stops
// playback and rebuilds, and reaches the engine through the effective grid; an index outside the
// list changes nothing and leaves playback running.
TEST(TrackList, CalibrationAppliesSavesAndRebuilds)
{
    AdapterWithTracks fixture({{"a.wav", "Track A", "", 120.0, 0.05, 24, 220.0, "8A", 5.0}},
                              currentTestName());
    EngineAdapter& adapter = *fixture.adapter;
    const juce::File libraryFile = fixture.scratch.file("library.json");
    ASSERT_TRUE(adapter.saveLibrary(libraryFile));
    adapter.play();
    ASSERT_TRUE(waitFor([&] { return adapter.bufferedFrames() > 0; }, 20.0));

    for (int index : {-1, 1})
    {
        adapter.setTrackCalibration(index, 0.5, 1.5, 20.0, 3);
        EXPECT_TRUE(adapter.playing.load());
        EXPECT_TRUE(EngineAdapterProbe::running(adapter));
        EXPECT_FALSE(snapshot(adapter)[0].analysis.calibration.manual);
    }

    EXPECT_TRUE(adapter.setTrackCalibration(0, 0.01, 1.01, 5.0, 2));
    EXPECT_FALSE(adapter.playing.load());
    EXPECT_FALSE(EngineAdapterProbe::running(adapter));
    EXPECT_EQ(adapter.bufferedFrames(), 0);
    const TrackRecord r = snapshot(adapter)[0];
    EXPECT_TRUE(r.analysis.calibration.manual);
    EXPECT_EQ(r.analysis.calibration.first_beat_offset_s, 0.01);
    EXPECT_EQ(r.analysis.calibration.bpm_scale, 1.01);
    EXPECT_EQ(r.analysis.calibration.nudge_ms, 5.0);
    EXPECT_EQ(r.analysis.calibration.downbeat_beat, 2);
    EXPECT_EQ(r.bpm, 120.0);
    EXPECT_EQ(r.firstBeatSec, 0.05);

    sarvel::TrackLibrary saved;
    ASSERT_TRUE(saved.load(pathOf(libraryFile)));
    ASSERT_EQ(saved.records.size(), 1u);
    EXPECT_TRUE(saved.records[0].calibration.manual);
    EXPECT_EQ(saved.records[0].calibration.bpm_scale, 1.01);

    adapter.play();
    ASSERT_TRUE(waitFor([&] { return adapter.bufferedFrames() > 0; }, 20.0));
    adapter.stopRenderThread();
    EngineAdapterProbe::waitForPausedRenderThreads(adapter);
    EXPECT_NEAR(adapter.pollStatus().masterBpm, 120.0 * 1.01, 1e-9);
}

// A library file that cannot be written (a folder stands where it should be, which stops root too)
// is reported; the calibration is applied all the same.
TEST(TrackList, CalibrationReportsALibraryThatCannotBeSaved)
{
    AdapterWithTracks fixture({{"a.wav", "Track A", "", 120.0, 0.05, 24, 220.0, "8A", 5.0}},
                              currentTestName());
    EngineAdapter& adapter = *fixture.adapter;
    // No library file known yet: nothing to save, and nothing failed.
    ASSERT_TRUE(adapter.libraryPath.getFullPathName().isEmpty());
    EXPECT_TRUE(adapter.setTrackCalibration(0, 0.0, 1.0, 0.0, 0));

    const juce::File libraryFile = fixture.scratch.file("library.json");
    ASSERT_TRUE(adapter.saveLibrary(libraryFile));
    ASSERT_TRUE(libraryFile.deleteFile());
    ASSERT_TRUE(libraryFile.createDirectory());

    EXPECT_FALSE(adapter.setTrackCalibration(0, 0.01, 1.01, 5.0, 2));
    EXPECT_TRUE(libraryFile.isDirectory());
    EXPECT_EQ(snapshot(adapter)[0].analysis.calibration.bpm_scale, 1.01);
    ASSERT_EQ(adapter.library.records.size(), 1u);
    EXPECT_EQ(adapter.library.records[0].calibration.bpm_scale, 1.01);
}

TEST(TrackList, AnUnreadableLibraryIsNeverWrittenOverByACalibration)
{
    AdapterWithTracks fixture({{"a.wav", "Track A", "", 120.0, 0.05, 24, 220.0, "8A", 5.0}},
                              currentTestName());
    EngineAdapter& adapter = *fixture.adapter;
    const juce::File libraryFile = fixture.scratch.file("library.json");
    ASSERT_TRUE(libraryFile.replaceWithText("{ not a library"));

    EXPECT_FALSE(adapter.loadLibrary(libraryFile));
    adapter.setTrackCalibration(0, 0.01, 1.01, 5.0, 2);
    EXPECT_EQ(libraryFile.loadFileAsString(), "{ not a library");
    EXPECT_EQ(snapshot(adapter)[0].analysis.calibration.bpm_scale, 1.01);
}
