// Hostile input through the engine's outside surfaces: samples that are not finite, beats outside
// the track, names that are not UTF-8, and library files that cannot be read or are written by two
// programs at once.
#include "engine_handle.h"
#include "player_test_tracks.h"

#include "sarvel/json.h"
#include "sarvel/mix_player.h"
#include "sarvel/offline.h"
#include "sarvel/sarvel.h"
#include "sarvel/track_library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;
using playertest::analysisJson;
using playertest::clickTrack;
using playertest::secondsForBeats;

using playertest::Engine;

int add(sarvel_engine* engine, const std::string& name, const std::vector<float>& samples, double bpm,
        const std::string& analysis, int mixInBeat)
{
    return sarvel_add_track(engine, name.c_str(), samples.data(), static_cast<int>(samples.size() / 2), 2,
                            bpm, 0.0, analysis.empty() ? nullptr : analysis.c_str(), mixInBeat);
}

// Pulls until a pull runs short, at most `maxFrames`; answers the frames pulled.
std::vector<float> pullToEnd(sarvel_engine* engine, std::size_t maxFrames)
{
    std::vector<float> mix;
    std::vector<float> out(2 * 4096);
    while (mix.size() / 2 < maxFrames)
    {
        const int n = sarvel_render(engine, out.data(), 4096);
        if (n > 0)
            mix.insert(mix.end(), out.begin(), out.begin() + 2 * n);
        if (n < 4096)
            break;
    }
    return mix;
}

bool isValidUtf8(const std::string& s)
{
    std::size_t i = 0;
    while (i < s.size())
    {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80)
        {
            n = 1;
            cp = c;
        }
        else if ((c & 0xE0) == 0xC0)
        {
            n = 2;
            cp = c & 0x1F;
        }
        else if ((c & 0xF0) == 0xE0)
        {
            n = 3;
            cp = c & 0x0F;
        }
        else if ((c & 0xF8) == 0xF0)
        {
            n = 4;
            cp = c & 0x07;
        }
        else
            return false;
        if (i + n > s.size())
            return false;
        for (std::size_t k = 1; k < n; ++k)
        {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

const std::string kInvalidUtf8[] = {
    "\xff\xfe bad lead bytes",      "cut \xe4\xb8",
    "overlong \xc0\xaf slash",      "surrogate \xed\xa0\x80",
    "above \xf4\x90\x80\x80 range", "\x80 lone continue",
    "good \xe6\x9b\xb2 then \xc3",
};
} // namespace

// A track holding NaN and infinities plays as if those samples were silence: every frame of the
// mix is finite, also through the transition into a clean track.
TEST(HostileEngineInput, NonFiniteSamplesAreHandedOverAsSilence)
{
    Engine engine(sarvel_create(1));
    const double seconds = secondsForBeats(120.0, 0.0, 24);
    std::vector<float> poisoned = clickTrack(120.0, 0.0, seconds);
    for (std::size_t i = 0; i < poisoned.size(); i += 997)
        poisoned[i] = (i / 997) % 2 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                         : std::numeric_limits<float>::infinity();
    std::vector<float> mono(poisoned.size() / 2);
    for (std::size_t i = 0; i < mono.size(); ++i)
        mono[i] = poisoned[2 * i];
    ASSERT_EQ(add(engine.get(), "poisoned", poisoned, 120.0, analysisJson("p", 120.0, true), 0), 0);
    ASSERT_EQ(sarvel_add_track(engine.get(), "mono", mono.data(), static_cast<int>(mono.size()), 1, 120.0,
                               0.0, analysisJson("m", 120.0, true).c_str(), 0),
              1);
    ASSERT_EQ(
        add(engine.get(), "clean", clickTrack(120.0, 0.0, seconds), 120.0, analysisJson("c", 120.0, true), 0),
        2);
    const int order[] = {0, 1, 2};
    ASSERT_EQ(sarvel_set_queue(engine.get(), order, 3), 0);
    sarvel_start(engine.get());
    const std::vector<float> mix = pullToEnd(engine.get(), 44100 * 120);
    ASSERT_GT(mix.size(), 2u * 44100);
    std::size_t nonFinite = 0;
    float peak = 0.0f;
    for (float s : mix)
    {
        if (!std::isfinite(s))
            ++nonFinite;
        else
            peak = std::max(peak, std::abs(s));
    }
    EXPECT_EQ(nonFinite, 0u);
    EXPECT_GT(peak, 0.2f);
}

// Mix-in and mix-out beats far outside the track are held to its beats: the mix neither runs silent
// for hours nor overflows beat arithmetic after a skip or a mix-now.
struct BeatCase
{
    const char* label;
    int mixOutBeat; // in the first track's analysis
    int mixInBeat;  // of the second track
    int command;    // 0 none, 1 skip, 2 mix-now, after the first pulls
};

void PrintTo(const BeatCase& c, std::ostream* os)
{
    *os << c.label;
}

class BeatsOutsideTheTrack : public testing::TestWithParam<BeatCase>
{
};

TEST_P(BeatsOutsideTheTrack, AreHeldToTheTracksBeats)
{
    const BeatCase c = GetParam();
    Engine engine(sarvel_create(1));
    const double seconds = secondsForBeats(120.0, 0.0, 32); // 16.25 s each
    ASSERT_EQ(add(engine.get(), "a", clickTrack(120.0, 0.0, seconds), 120.0,
                  analysisJson("a", 120.0, true, c.mixOutBeat), 0),
              0);
    ASSERT_EQ(add(engine.get(), "b", clickTrack(120.0, 0.0, seconds), 120.0,
                  analysisJson("b", 120.0, true, c.mixOutBeat), c.mixInBeat),
              1);
    const int order[] = {0, 1};
    ASSERT_EQ(sarvel_set_queue(engine.get(), order, 2), 0);
    sarvel_start(engine.get());
    std::vector<float> out(2 * 4096);
    ASSERT_EQ(sarvel_render(engine.get(), out.data(), 4096), 4096);
    if (c.command == 1)
    {
        EXPECT_EQ(sarvel_skip(engine.get()), 1);
    }
    if (c.command == 2)
    {
        EXPECT_EQ(sarvel_mix_now(engine.get()), 1);
    }
    // Two tracks of 16.25 s cannot make more than 33 s of mix, whatever their beats say.
    const std::vector<float> mix = pullToEnd(engine.get(), 44100 * 600);
    EXPECT_LT(mix.size() / 2, 44100u * 33) << c.label;
    EXPECT_EQ(sarvel_is_finished(engine.get()), 1) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BeatsOutsideTheTrack,
    testing::Values(BeatCase{"MixOut10000", 10000, 0, 0}, BeatCase{"MixOutIntMax", INT_MAX, 0, 0},
                    BeatCase{"MixOutNegative", -5, 0, 0}, BeatCase{"MixIn10000", 0, 10000, 0},
                    BeatCase{"MixInIntMinSkip", 0, INT_MIN, 1}, BeatCase{"MixInIntMinMixNow", 0, INT_MIN, 2},
                    BeatCase{"MixInIntMaxSkip", 0, INT_MAX, 1}, BeatCase{"MixInIntMaxMixNow", 0, INT_MAX, 2}),
    [](const testing::TestParamInfo<BeatCase>& info) { return std::string(info.param.label); });

// Names that are not valid UTF-8 come out of the status as U+FFFD, within its 1599 bytes, and the
// text stays strict JSON.
TEST(HostileEngineInput, StatusIsValidUtf8WhateverTheNames)
{
    std::vector<std::string> names(std::begin(kInvalidUtf8), std::end(kInvalidUtf8));
    names.push_back(std::string(3000, '\xff')); // each byte grows to three
    names.push_back(std::string(2000, '\xe6'));
    for (const std::string& name : names)
    {
        Engine engine(sarvel_create(1));
        const std::vector<float> samples = clickTrack(120.0, 0.0, 2.0);
        add(engine.get(), name, samples, 120.0, "", 0);
        add(engine.get(), name + "\xc3", samples, 120.0, "", 0);
        const int order[] = {0, 1};
        sarvel_set_queue(engine.get(), order, 2);
        char buffer[1600];
        const int length = sarvel_status_json(engine.get(), buffer, sizeof buffer);
        ASSERT_GT(length, 0);
        ASSERT_LE(length, 1599);
        const std::string text(buffer, static_cast<std::size_t>(length));
        EXPECT_TRUE(isValidUtf8(text)) << text;
        sarvel::JsonValue value;
        std::string error;
        ASSERT_TRUE(sarvel::parseJson(text, value, error)) << error;
        const sarvel::JsonValue* current = value.find("current");
        ASSERT_NE(current, nullptr);
        if (name.size() < 100)
        {
            EXPECT_NE(current->str.find("\xEF\xBF\xBD"), std::string::npos) << current->str;
        }
    }
    // Valid UTF-8 passes unchanged.
    Engine engine(sarvel_create(1));
    add(engine.get(), "\xe6\x9c\x88\xe4\xba\xae \xf0\x9f\x8e\xb5", clickTrack(120.0, 0.0, 2.0), 120.0, "", 0);
    const int order[] = {0};
    sarvel_set_queue(engine.get(), order, 1);
    char buffer[1600];
    ASSERT_GT(sarvel_status_json(engine.get(), buffer, sizeof buffer), 0);
    EXPECT_NE(std::string(buffer).find("\"current\": \"\xe6\x9c\x88\xe4\xba\xae \xf0\x9f\x8e\xb5\""),
              std::string::npos);
}

TEST(HostileEngineInput, MixReportIsValidUtf8WhateverTheNames)
{
    sarvel::MixReport report;
    for (const std::string& name : kInvalidUtf8)
    {
        sarvel::TransitionReport t;
        t.index = static_cast<int>(report.transitions.size());
        t.from = name;
        t.to = std::string(600, '\xfe');
        t.mode = "beatmatched";
        t.type = name;
        report.transitions.push_back(t);
        report.skipped.push_back(name);
    }
    const std::string text = sarvel::writeMixReport(report, "\xff mode", 10.0, 0.0);
    EXPECT_TRUE(isValidUtf8(text));
    sarvel::JsonValue value;
    std::string error;
    ASSERT_TRUE(sarvel::parseJson(text, value, error)) << error;
    // Each transition line's head stays within its 511 bytes.
    std::size_t start = 0;
    while ((start = text.find("{\"index\"", start)) != std::string::npos)
    {
        const std::size_t head = text.find("\"beat_errors\": [", start);
        ASSERT_NE(head, std::string::npos);
        EXPECT_LE(head + 16 - start, 511u);
        start = head;
    }
}

// ---------------------------------------------------------------------------------------------
// The library file.

class HostileLibraryFiles : public testing::Test
{
  protected:
    void SetUp() override
    {
        const char* output = std::getenv("TOVANEL_TEST_OUTPUT");
        folder = fs::path(output != nullptr ? output : fs::temp_directory_path().string()) /
                 ("hostile-library-" + std::to_string(::getpid()) + "-" +
                  testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
        sarvel::TrackAnalysis record;
        record.path = "/music/kept.flac";
        record.title = "Kept";
        loaded.records = {record};
        loaded.path = "earlier";
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // Load must refuse the file and leave `loaded` exactly as it was.
    void expectRefusedAndUnchanged(const fs::path& file)
    {
        EXPECT_FALSE(loaded.load(file.string())) << file;
        ASSERT_EQ(loaded.records.size(), 1u);
        EXPECT_EQ(loaded.records[0].path, "/music/kept.flac");
        EXPECT_EQ(loaded.path, "earlier");
    }

    fs::path folder;
    sarvel::TrackLibrary loaded;
};

// Only a file that does not exist is an empty library; one that exists but cannot be opened or read
// answers false and changes nothing, so the next save cannot write "[]" over the user's library.
TEST_F(HostileLibraryFiles, ExistingButUnreadableFileChangesNothing)
{
    const fs::path loop = folder / "loop.json";
    fs::create_symlink("loop.json", loop);
    expectRefusedAndUnchanged(loop);

    const fs::path fifo = folder / "library.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    expectRefusedAndUnchanged(fifo); // and returns at once instead of waiting for a writer

    const fs::path dir = folder / "dir.json";
    fs::create_directory(dir);
    expectRefusedAndUnchanged(dir);

    if (::geteuid() != 0) // root reads whatever the permissions say
    {
        const fs::path locked = folder / "locked.json";
        std::ofstream(locked) << "[]\n";
        fs::permissions(locked, fs::perms::none);
        expectRefusedAndUnchanged(locked);
    }

    // A missing file still loads as an empty library.
    EXPECT_TRUE(loaded.load((folder / "absent.json").string()));
    EXPECT_TRUE(loaded.records.empty());
}

// With no free descriptor the open fails; that must not read as a first start. Run in a child
// process, whose descriptor limit can be lowered without touching the test run.
TEST_F(HostileLibraryFiles, NoFreeDescriptorChangesNothing)
{
    const fs::path file = folder / "library.json";
    ASSERT_TRUE(loaded.save(file.string()));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // Use up every descriptor below a low limit.
        const rlimit limit{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        while (::open("/dev/null", O_RDONLY) >= 0)
        {
        }
        sarvel::TrackLibrary library = loaded;
        const bool ok = library.load(file.string());
        ::_exit(!ok && library.records.size() == 1 && library.path == "earlier" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "load answered true or changed the library";
}

// Two programs saving the same library at once: every load in between reads a whole file, every
// save succeeds, and no temporary file is left behind.
TEST_F(HostileLibraryFiles, TwoWritersNeverCorruptEachOther)
{
    const fs::path file = folder / "library.json";
    sarvel::TrackLibrary first;
    sarvel::TrackLibrary second;
    for (int i = 0; i < 200; ++i)
    {
        sarvel::TrackAnalysis r;
        r.path = "/music/" + std::to_string(i) + ".mp3";
        r.title = std::string(40, static_cast<char>('a' + i % 26));
        (i % 2 == 0 ? first : second).records.push_back(r);
    }
    ASSERT_TRUE(first.save(file.string()));

    std::atomic<int> failedSaves{0};
    std::atomic<bool> writing{true};
    const auto writer = [&](const sarvel::TrackLibrary& library)
    {
        for (int i = 0; i < 150; ++i)
            if (!library.save(file.string()))
                ++failedSaves;
    };
    std::thread a(writer, std::cref(first));
    std::thread b(writer, std::cref(second));
    int refusedLoads = 0;
    int loads = 0;
    std::thread reader(
        [&]
        {
            while (writing.load())
            {
                sarvel::TrackLibrary library;
                ++loads;
                if (!library.load(file.string()) || library.records.size() != 100)
                    ++refusedLoads;
            }
        });
    a.join();
    b.join();
    writing.store(false);
    reader.join();

    EXPECT_EQ(failedSaves.load(), 0);
    EXPECT_EQ(refusedLoads, 0) << "of " << loads << " loads";
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(folder))
    {
        ++entries;
        EXPECT_EQ(entry.path().filename(), "library.json");
    }
    EXPECT_EQ(entries, 1);
}

// Saving through a symbolic link writes the file the link names and keeps the link.
TEST_F(HostileLibraryFiles, SaveThroughASymbolicLinkKeepsTheLink)
{
    const fs::path real = folder / "real";
    fs::create_directory(real);
    const fs::path target = real / "library.json";
    const fs::path link = folder / "library.json";
    std::ofstream(target) << "[]\n";
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(fs::path("real") / "library.json", link);

    ASSERT_TRUE(loaded.save(link.string()));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    sarvel::TrackLibrary back;
    ASSERT_TRUE(back.load(target.string()));
    ASSERT_EQ(back.records.size(), 1u);
    EXPECT_EQ(back.records[0].path, "/music/kept.flac");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Nothing but the target was written next to it.
    EXPECT_EQ(std::distance(fs::directory_iterator(real), fs::directory_iterator()), 1);

    // A link whose target does not exist yet: the save creates the target.
    const fs::path dangling = folder / "dangling.json";
    fs::create_symlink(fs::path("real") / "new.json", dangling);
    ASSERT_TRUE(loaded.save(dangling.string()));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dangling)));
    EXPECT_TRUE(fs::is_regular_file(real / "new.json"));
}

// The output stage hands out only finite samples within [-1, 1], whatever reaches it.
TEST(HostileEngineInput, OutputStageGivesFiniteSamplesWithinFullScale)
{
    EXPECT_EQ(sarvel::softClip(std::numeric_limits<float>::quiet_NaN()), 0.0f);
    EXPECT_EQ(sarvel::softClip(std::numeric_limits<float>::infinity()), 1.0f);
    EXPECT_EQ(sarvel::softClip(-std::numeric_limits<float>::infinity()), -1.0f);
    EXPECT_LE(sarvel::softClip(3e38f), 1.0f);
}
