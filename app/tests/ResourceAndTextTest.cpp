/*
 * Checks embedded resource lookup and its name hash, the contents of the embedded seed track
 * library, and the text formats used for status and smoke log lines. It also checks how deck
 * records are matched by title, when the audio route resamples, how mix settings persist, and
 * where the settings file sits and with what permissions. The status line cases are run as a
 * parameterised table, one named test per StatusCase.
 */
#include "tovanel/AppSettings.h"
#include "tovanel/EmbeddedResources.h"
#include "tovanel/MainComponent.h"
#include "tovanel/StatusText.h"

#include "support/AppTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

namespace tovanel
{
namespace
{
juce::String zh(const char* text)
{
    return juce::String::fromUTF8(text);
}

// Lookup needs the exact identifier, so the file name form, a case change and an empty name all
// miss. Every miss returns null and sets the size to 0, including a null name.
TEST(EmbeddedResource, FoundByItsNameOnly)
{
    int size = -1;
    const char* data = findEmbeddedResource("seed_features_json", size);
    ASSERT_NE(data, nullptr);
    // Since strlen equals the size, the data holds no zero byte before its end and is followed by
    // one.
    EXPECT_EQ(size, static_cast<int>(std::strlen(data)));
    // Pinning an exact value fixes the hash function itself and not only the lookup.
    EXPECT_EQ(embeddedResourceNameHash("seed_features_json"), 0xE562E65Cu);
    for (const char* other : {"seed_features.json", "", "seed_features_jsoN"})
    {
        size = -1;
        EXPECT_EQ(findEmbeddedResource(other, size), nullptr) << other;
        EXPECT_EQ(size, 0);
    }
    size = -1;
    EXPECT_EQ(findEmbeddedResource(nullptr, size), nullptr);
    EXPECT_EQ(size, 0);
    // The mapping runs from identifier to file name only, and passing the file name back returns
    // null.
    EXPECT_STREQ(embeddedResourceFileName("seed_features_json"), "seed_features.json");
    EXPECT_EQ(embeddedResourceFileName("seed_features.json"), nullptr);
    EXPECT_EQ(embeddedResourceFileName(nullptr), nullptr);
}

TEST(EmbeddedResource, HashTakesBytesAsSigned)
{
    // "é" in UTF-8 is 0xC3 0xA9: taken as -61 and -87.
    const std::uint32_t expected = 31u * static_cast<std::uint32_t>(-61) + static_cast<std::uint32_t>(-87);
    // Starting from zero, the hash of a two-byte name is 31 times the first byte plus the second,
    // in wrapping unsigned arithmetic.
    EXPECT_EQ(embeddedResourceNameHash("\xC3\xA9"), expected);
}

TEST(EmbeddedResource, SeedLibraryHoldsTheTwoAnalysedTracks)
{
    int size = 0;
    const char* data = findEmbeddedResource("seed_features_json", size);
    const juce::String text = juce::String::fromUTF8(data, size);
    // fromLines gives one more element than there are lines, an empty one after the final newline.
    EXPECT_EQ(juce::StringArray::fromLines(text).size(), 185); // 184 lines, each ended by a newline
    EXPECT_TRUE(text.endsWith("]\n"));
    const juce::var root = juce::JSON::parse(text);
    ASSERT_TRUE(root.isArray());
    ASSERT_EQ(root.size(), 2);

    const char* keys[] = {"path",           "title",
                          "artist",         "duration_s",
                          "has_bpm",        "bpm",
                          "bpm_confidence", "first_beat_s",
                          "camelot",        "key_confidence",
                          "energy",         "loudness_db",
                          "segments",       "mix_in_beat",
                          "mix_out_beat",   "low_in",
                          "low_out",        "analyser_version",
                          "calibration",    "source",
                          "filename",       "seed"};
    for (const juce::var& track : *root.getArray())
    {
        const auto& props = track.getDynamicObject()->getProperties();
        // The check covers both the count and the order of the keys, so a reordered or extra field
        // in the embedded JSON fails here.
        ASSERT_EQ(props.size(), 22);
        for (int i = 0; i < 22; ++i)
            EXPECT_EQ(props.getName(i).toString(), keys[i]);
        EXPECT_EQ(track["filename"], track["path"]);
        EXPECT_TRUE(track["path"].toString().endsWith(".mp3"));
        // The stored path is a bare file name with no folder.
        EXPECT_FALSE(track["path"].toString().containsChar('/'));
        EXPECT_EQ(track["camelot"].toString(), "6A");
        EXPECT_TRUE(static_cast<bool>(track["seed"]));
    }
    const juce::var& a = root[0];
    const juce::var& b = root[1];
    EXPECT_EQ(static_cast<double>(a["bpm"]), 126.0);
    EXPECT_EQ(static_cast<double>(a["first_beat_s"]), 0.467);
    EXPECT_EQ(static_cast<double>(a["duration_s"]), 182.857);
    EXPECT_EQ(static_cast<int>(a["mix_in_beat"]), 88);
    EXPECT_EQ(static_cast<int>(a["mix_out_beat"]), 376);
    EXPECT_EQ(a["segments"].size(), 8);
    EXPECT_EQ(static_cast<double>(b["bpm"]), 125.0);
    EXPECT_EQ(static_cast<double>(b["first_beat_s"]), 0.474);
    EXPECT_EQ(static_cast<double>(b["duration_s"]), 156.218);
    EXPECT_EQ(static_cast<double>(b["low_in"]), 0.12);
    EXPECT_EQ(b["segments"].size(), 12);
    EXPECT_EQ(b["segments"][11]["kind"].toString(), "outro");
    EXPECT_EQ(static_cast<int>(b["segments"][11]["end_beat"]), 326);
}

// Each case pairs an engine status and underrun count with the exact expected line, and its name
// serves as the generated test name.
struct StatusCase
{
    const char* name;
    EngineStatus status;
    int underruns;
    const char* expected;
};

// gtest prints a failing case by its name rather than by the bytes of the struct.
void PrintTo(const StatusCase& c, std::ostream* os)
{
    *os << c.name;
}

// valid is always set here, so only the NoEngine case, built from a default EngineStatus, takes
// the not-ready text.
EngineStatus makeStatus(std::string current, std::string next, double buffered, int transitions,
                        std::string last, double maxPull, bool finished)
{
    EngineStatus s;
    s.valid = true;
    s.current = std::move(current);
    s.next = std::move(next);
    s.bufferedAheadSec = buffered;
    s.transitionsRendered = transitions;
    s.lastTransition = std::move(last);
    s.maxPullMs = maxPull;
    s.finished = finished;
    return s;
}

class StatusLineTable : public testing::TestWithParam<StatusCase>
{
};

TEST_P(StatusLineTable, Formats)
{
    EXPECT_EQ(StatusText::statusLine(GetParam().status, GetParam().underruns), zh(GetParam().expected));
}

// The table pins the formatting rules. Buffer time has two decimals, so 7.4 shows as 7.40, and max
// pull has one, so 3.26 shows as 3.3. Empty titles show as a dash, the parenthesised last
// transition is left out when it is empty, and a finished engine adds a suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusLineTable,
    testing::Values(
        StatusCase{"Example", makeStatus("Track A", "Track B", 7.43, 2, "lowend", 12.3, false), 0,
                   "当前：Track A  下一首：Track B  缓冲：7.43s  过渡：2（上个：lowend）  最大 pull：12.3ms  "
                   "underrun：0"},
        StatusCase{"EmptyTitlesAndType", makeStatus("", "", 0.0, 0, "", 0.0, false), 3,
                   "当前：—  下一首：—  缓冲：0.00s  过渡：0  最大 pull：0.0ms  underrun：3"},
        StatusCase{
            "FixedDecimals", makeStatus("甲", "乙", 7.4, 1, "echo", 12.0, false), 0,
            "当前：甲  下一首：乙  缓冲：7.40s  过渡：1（上个：echo）  最大 pull：12.0ms  underrun：0"},
        StatusCase{"Finished", makeStatus("A", "", 0.0, 5, "purefade", 3.26, true), 1,
                   "当前：A  下一首：—  缓冲：0.00s  过渡：5（上个：purefade）  最大 pull：3.3ms  "
                   "underrun：1  已播完"},
        StatusCase{"NoEngine", EngineStatus{}, 0, "未就绪"},
        // Texts of the engine that are not UTF-8 show U+FFFD where they are not.
        StatusCase{
            "TextsThatAreNotUtf8", makeStatus("A\xff", "\xc0\xafZ", 1.0, 1, "echo\xed\xa0\x80", 1.0, false),
            0,
            "当前：A\xef\xbf\xbd  下一首：\xef\xbf\xbd\xef\xbf\xbdZ  缓冲：1.00s  "
            "过渡：1（上个：echo\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd）  最大 pull：1.0ms  underrun：0"}),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// These lines use default stream number formatting: 126.0 prints as 126, 7.123456789 as six
// significant digits, 7.12346, and flags as 1 or 0.
TEST(SmokeLines, UseTheStreamsDefaultNumberFormat)
{
    TrackRecord r;
    r.title = "Seed Tone 126";
    r.bpm = 126.0;
    r.camelot = "6A";
    r.measured = true;
    EXPECT_EQ(StatusText::smokeTrackLine(r), "[smoke] track: Seed Tone 126 bpm=126 key=6A measured=1");
    r.bpm = 127.5;
    r.measured = false;
    EXPECT_EQ(StatusText::smokeTrackLine(r), "[smoke] track: Seed Tone 126 bpm=127.5 key=6A measured=0");
    EXPECT_EQ(StatusText::smokeImportLine(2, 3), "[smoke] importSeed=2 tracks=3");
    EXPECT_EQ(StatusText::smokeStartedLine(3), "[smoke] playback started, rbEngineVersion=3");
    EngineStatus s = makeStatus("Track A", "Track B", 7.5, 1, "", 18.5, false);
    EXPECT_EQ(StatusText::smokeTickLine(3, s, 0), "[smoke] t=3s current=Track A next=Track B buffered=7.5s "
                                                  "transitions=1 maxPullMs=18.5 underruns=0 finished=0");
    s = makeStatus("", "", 7.123456789, 0, "", 0.12, true);
    EXPECT_EQ(
        StatusText::smokeTickLine(1, s, 2),
        "[smoke] t=1s current= next= buffered=7.12346s transitions=0 maxPullMs=0.12 underruns=2 finished=1");
}

TEST(DeckRecords, MatchTitlesByTheLastRecordElseFallBack)
{
    auto record = [](std::string title)
    {
        TrackRecord r;
        r.title = std::move(title);
        return r;
    };
    const std::vector<TrackRecord> list{record("A"), record("B"), record("A"), record("")};
    using P = std::pair<int, int>;
    // The later match wins for the current title, and next takes the last record matching its own
    // title.
    EXPECT_EQ(StatusText::deckRecords(list, "A", "B"), P(2, 1)); // the later "A"
    EXPECT_EQ(StatusText::deckRecords(list, "X", "Y"), P(0, 1)); // unmatched: first and second
    // An empty current title matches the empty record at index 3, and next "A" takes its last
    // match, index 2.
    EXPECT_EQ(StatusText::deckRecords(list, "", "A"), P(3, 2));  // empty title matches an empty title
    // Both titles are unmatched and there is no second record, so next falls back to -1.
    EXPECT_EQ(StatusText::deckRecords({record("A")}, "Z", "Z"), P(0, -1));
    EXPECT_EQ(StatusText::deckRecords({}, "A", "B"), P(-1, -1));
    EXPECT_EQ(StatusText::deckRecords(list, "a", "b"), P(0, 1)); // byte for byte
}

TEST(AudioRoute, ResamplerOnlyMoreThanOneHertzAway)
{
    // A result of 0 means no resampler: the device runs within 1 Hz of 44100, or reports a rate of
    // 0.
    EXPECT_EQ(MainComponent::resamplingRatioFor(44100.0), 0.0);
    EXPECT_EQ(MainComponent::resamplingRatioFor(44100.5), 0.0);
    EXPECT_EQ(MainComponent::resamplingRatioFor(44099.5), 0.0);
    EXPECT_EQ(MainComponent::resamplingRatioFor(0.0), 0.0);
    EXPECT_DOUBLE_EQ(MainComponent::resamplingRatioFor(44101.5), 44100.0 / 44101.5);
    EXPECT_DOUBLE_EQ(MainComponent::resamplingRatioFor(44098.5), 44100.0 / 44098.5);
    // Otherwise the ratio is 44100 divided by the device rate: 44100 / 48000 = 0.91875.
    EXPECT_DOUBLE_EQ(MainComponent::resamplingRatioFor(48000.0), 0.91875);
    EXPECT_DOUBLE_EQ(MainComponent::resamplingRatioFor(96000.0), 0.459375);
}

TEST(MixSettingsKeys, RoundTripAndDefaults)
{
    // Settings resolve under this scoped home folder, so the file starts with no stored values and
    // the defaults below apply.
    apptest::ScopedHome home("mixkeys");
    juce::PropertiesFile file(AppSettings::options());
    const MixSettings defaults = AppSettings::readMixSettings(file);
    EXPECT_EQ(defaults.transitionType, "structure");
    EXPECT_FALSE(defaults.autoDJ);
    EXPECT_TRUE(defaults.pitchLock);
    EXPECT_EQ(defaults.preBeats, 6);
    EXPECT_EQ(defaults.postBeats, 6);

    MixSettings m;
    // The transition type is not checked against known types when written or read.
    m.transitionType = "not-a-type"; // kept exactly as stored
    m.autoDJ = true;
    m.pitchLock = false;
    m.preBeats = 8;
    m.postBeats = 4;
    AppSettings::writeMixSettings(file, m);
    // Flags are stored as the strings "1" and "0".
    EXPECT_EQ(file.getValue("mix/autoDJ"), "1");
    EXPECT_EQ(file.getValue("mix/pitchLock"), "0");
    ASSERT_TRUE(file.save());

    juce::PropertiesFile reread(AppSettings::options());
    const MixSettings back = AppSettings::readMixSettings(reread);
    EXPECT_EQ(back.transitionType, "not-a-type");
    EXPECT_TRUE(back.autoDJ);
    EXPECT_FALSE(back.pitchLock);
    EXPECT_EQ(back.preBeats, 8);
    EXPECT_EQ(back.postBeats, 4);

    // A flag is any non-zero integer.
    reread.setValue("mix/autoDJ", "2");
    reread.removeValue("mix/pitchLock");
    EXPECT_TRUE(AppSettings::readMixSettings(reread).autoDJ);
    EXPECT_TRUE(AppSettings::readMixSettings(reread).pitchLock);
}

TEST(SettingsFile, SitsBesideTheLibraryAndStaysPrivate)
{
    apptest::ScopedHome home("settingsfile");
    // The folder is made private before the file is first saved, and the checks below expect 0700
    // for the folder and 0600 for the file.
    ASSERT_TRUE(AppSettings::makeFolderPrivate());
    const juce::File settingsFile = AppSettings::options().getDefaultFile();
    EXPECT_EQ(settingsFile, home.folder().getChildFile(".config/Tovanel/Tovanel.settings"));
    // The settings share a folder with the library file.
    EXPECT_EQ(settingsFile.getParentDirectory(), EngineAdapter::libraryFile().getParentDirectory());

    juce::PropertiesFile file(AppSettings::options());
    file.setValue("sync/token", "secret");
    ASSERT_TRUE(file.save());
    struct stat info;
    ASSERT_EQ(::stat(settingsFile.getFullPathName().toRawUTF8(), &info), 0);
    // Masking with 0777 compares only the permission bits, leaving out the file type bits.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(settingsFile.getParentDirectory().getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}
} // namespace
} // namespace tovanel
