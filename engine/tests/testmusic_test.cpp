/*
 * Tests the testmusic helpers from both sides: the song synthesiser (beat grid, low-band share
 * ramp, section levels, hi-hat density, section layout, Camelot codes) and the measurements used
 * to check it (onsets, onset matching, band energy, RMS, click trains and grids), plus WAV reading
 * and writing. Songs are built from SongParams and then measured with the same library, so a
 * change on either side shows up as a mismatch. WAV tests write into scratchFolder and build
 * layouts the writer never produces byte by byte with WavBytes. Parameterised suites name each
 * instance from its numbers through numberName and percentName.
 */
#include "testmusic/testmusic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using testmusic::Song;
using testmusic::SongParams;

// Amplitude ratio to decibels as 20·log10. A ratio of 0.5 gives about −6.02 dB, 1 gives 0 dB, and
// 0 gives −infinity.
double dB(double ratio)
{
    return 20.0 * std::log10(ratio);
}

// Where tests of this file put files: the CTest output folder, else a temporary one.
fs::path scratchFolder()
{
    // An empty folder name means no output folder is configured, so files go to a subfolder of the
    // system temporary directory instead.
    const std::string folder = testmusic::testOutputFolder();
    const fs::path base =
        folder.empty() ? fs::temp_directory_path() / "tovanel-testmusic" : fs::u8path(folder);
    // create_directories does nothing if the folder already exists. This overload throws
    // filesystem_error if the folder cannot be made, which fails the calling test.
    fs::create_directories(base);
    return base;
}

std::string scratchFile(const std::string& name)
{
    // u8path and u8string keep non-ASCII names, such as the round-trip test's file name, intact
    // where narrow strings are not UTF-8.
    return (scratchFolder() / fs::u8path(name)).u8string();
}

// Frame of the end of beat range [.., endBeat): the next beat's frame or the song's end.
int64_t frameOfBeat(const Song& song, int beat)
{
    // Any beat at or past the last one maps to the song's end. With 64 beats, frameOfBeat(song,
    // 64) is song.frames(), so the final range runs to the last frame.
    return beat < static_cast<int>(song.beatFrames.size()) ? song.beatFrames[beat] : song.frames();
}

// A number inside a test name: "140_5" for 140.5, "Minus3" for -3.
std::string numberName(double x)
{
    // Streams with the default six significant digits. 140.5 prints as "140.5" and becomes
    // "140_5", and 0.011 becomes "0_011".
    std::ostringstream text;
    text << x;
    std::string name;
    for (const char c : text.str())
        name += c == '.' ? std::string("_") : c == '-' ? std::string("Minus") : std::string(1, c);
    return name;
}

std::string percentName(double share)
{
    // Rounds a share to a whole percent: 0.02 gives "2" and 0.95 gives "95".
    return std::to_string(std::lround(share * 100.0));
}
} // namespace

// ---------------------------------------------------------------- beats and kicks

struct GridCase
{
    // Tempo in beats per minute, passed straight to SongParams::bpm.
    double bpm;
    // Time of beat 0 in seconds. Everything before it must be silent.
    double firstBeatSec;
    // Song length in beats; also the number of beat frames expected.
    int lengthBeats;
    // Low-band share at the start of the song, copied to lowShareStart.
    double lowStart;
    // Low-band share at the end of the song, copied to lowShareEnd.
    double lowEnd;
};

// gtest calls this to print the parameter in failure messages instead of dumping raw bytes.
void PrintTo(const GridCase& c, std::ostream* os)
{
    *os << c.bpm << " BPM, first beat " << c.firstBeatSec << " s, " << c.lengthBeats << " beats";
}

class SongGrid : public ::testing::TestWithParam<GridCase>
{
};

// Checks each case three ways: the beat grid against exact seconds, the song length against the
// grid, and detected onsets against the grid.
TEST_P(SongGrid, KicksStartExactlyOnTheBeatFrames)
{
    const GridCase c = GetParam();
    SongParams params;
    params.bpm = c.bpm;
    params.firstBeatSec = c.firstBeatSec;
    params.lengthBeats = c.lengthBeats;
    params.lowShareStart = c.lowStart;
    params.lowShareEnd = c.lowEnd;
    // Quietest and loudest energies too, so the kick stands out whatever plays around it.
    params.sections = {{"intro", 0, 8, 0.0}, {"chorus", 8, 16, 10.0}, {"verse", 16, c.lengthBeats, 6.0}};
    // The sections span intro energy 0, chorus 10 and verse 6. The kick must be found in every one
    // of them.
    const Song song = testmusic::synthesiseSong(params);

    // There must be exactly one beat frame per requested beat.
    ASSERT_EQ(static_cast<int>(song.beatFrames.size()), c.lengthBeats);
    for (int b = 0; b < c.lengthBeats; ++b)
    {
        // Exact, unrounded frame of beat b. For 126 BPM, a first beat at 0.37 s and beat 1, this
        // is (0.37 + 60/126)·44100 ≈ 37317.0, so the stored frame must be 37317. A gap of at most
        // 0.5 means nearest-frame rounding.
        const double exact = (c.firstBeatSec + b * 60.0 / c.bpm) * testmusic::kSampleRate;
        ASSERT_LE(std::fabs(static_cast<double>(song.beatFrames[b]) - exact), 0.5) << "beat " << b;
    }
    // The song ends where the beat after the last one would start, so the last beat lasts a full
    // beat.
    EXPECT_EQ(song.frames(), testmusic::beatFrame(c.bpm, c.firstBeatSec, c.lengthBeats));

    // Silence before the first kick; then one onset per beat, exactly at its frame.
    for (int64_t f = 0; f < song.beatFrames[0]; ++f)
        ASSERT_EQ(song.samples[2 * f], 0.0f) << "frame " << f;
    // The first kick's own frame must already be non-zero, so the kick starts on the beat frame
    // and not one frame later.
    EXPECT_NE(song.samples[2 * song.beatFrames[0]], 0.0f);
    // Exact equality: the default detector finds one onset per beat, none from the other parts,
    // and no offset.
    EXPECT_EQ(testmusic::detectOnsets(song.samples), song.beatFrames);
    // HasFailure covers every failed assertion of this test so far. The WAV is written only then,
    // so passing runs leave no files.
    if (HasFailure())
        testmusic::dumpForListening("kicks-" + std::to_string(c.bpm) + ".wav", song.samples);
}

// Cases cover slow and fast tempos, fractional BPM and first beats, and low shares near both
// clamps. Names come out like "126Bpm_First0_37".
INSTANTIATE_TEST_SUITE_P(
    Tempos, SongGrid,
    ::testing::Values(GridCase{126.0, 0.37, 48, 0.5, 0.5}, GridCase{120.0, 0.0, 40, 0.1, 0.9},
                      GridCase{128.0, 1.234, 48, 0.9, 0.1}, GridCase{174.0, 0.05, 64, 0.3, 0.6},
                      GridCase{90.0, 2.0, 32, 0.6, 0.3}, GridCase{140.5, 0.011, 48, 0.02, 0.95},
                      GridCase{63.0, 0.77, 24, 0.95, 0.02}),
    [](const ::testing::TestParamInfo<GridCase>& info)
    { return numberName(info.param.bpm) + "Bpm_First" + numberName(info.param.firstBeatSec); });

// A song is sized by beats unless lengthSec is set.
TEST(Song, LengthInSecondsOrBeats)
{
    SongParams params;
    params.bpm = 100.0;
    params.firstBeatSec = 0.25;
    params.lengthBeats = 10;
    // With beats only, the length is the frame of the beat after the last, just as in the grid
    // test.
    EXPECT_EQ(testmusic::synthesiseSong(params).frames(), testmusic::beatFrame(100.0, 0.25, 10));
    EXPECT_EQ(testmusic::beatCount(params), 10);

    params.lengthSec = 3.3; // 0.25 s + beats every 0.6 s: beats 0 .. 5 start inside
    const Song song = testmusic::synthesiseSong(params);
    // Setting lengthSec overrides the 10 beats. The length is rounded seconds, llround(3.3·44100)
    // = 145530 frames, and it cuts mid-beat rather than running on to a beat boundary.
    EXPECT_EQ(song.frames(), std::llround(3.3 * 44100));
    EXPECT_EQ(song.beatFrames.size(), 6u);
    EXPECT_EQ(testmusic::detectOnsets(song.samples), song.beatFrames);
}

TEST(Song, UnplayableParamsGiveEmptySongs)
{
    // Zero, negative, NaN and infinite tempos must each give an empty song, not a crash or an
    // endless one.
    for (double bpm : {0.0, -120.0, double(NAN), double(INFINITY)})
    {
        SongParams params;
        params.bpm = bpm;
        const Song song = testmusic::synthesiseSong(params);
        EXPECT_TRUE(song.samples.empty()) << bpm;
        EXPECT_TRUE(song.beatFrames.empty()) << bpm;
    }
    SongParams params;
    params.lengthBeats = 0;
    // Zero beats with otherwise default parameters also gives no samples.
    EXPECT_TRUE(testmusic::synthesiseSong(params).samples.empty());
    params.firstBeatSec = -3.0; // counts as 0
    params.lengthBeats = 4;
    // The clamped first beat still yields beats, with the first at frame 0.
    EXPECT_EQ(testmusic::synthesiseSong(params).beatFrames.front(), 0);
}

// Covers repeatability per seed, the peak normalisation to peakLevel, finiteness of every sample,
// and stereo spread.
TEST(Song, DeterministicPerSeedAndSafelyBelowFullScale)
{
    SongParams params;
    params.lengthBeats = 32;
    params.sections = testmusic::typicalSections(32);
    const Song a = testmusic::synthesiseSong(params);
    const Song b = testmusic::synthesiseSong(params);
    // Same parameters and same seed give bit-identical samples.
    EXPECT_EQ(a.samples, b.samples);

    params.seed = 2;
    const Song c = testmusic::synthesiseSong(params);
    // A new seed changes the audio but leaves the beat grid untouched.
    EXPECT_NE(a.samples, c.samples);
    EXPECT_EQ(a.beatFrames, c.beatFrames);

    for (const Song* s : {&a, &c})
    {
        // Each song is scaled so its peak equals peakLevel, which is 0.5 unless set.
        EXPECT_FLOAT_EQ(testmusic::peak(s->samples), 0.5f);
        for (float v : s->samples)
            ASSERT_TRUE(std::isfinite(v));
    }
    params.peakLevel = 0.25f;
    // A lower peakLevel scales the same song down to exactly that peak.
    EXPECT_FLOAT_EQ(testmusic::peak(testmusic::synthesiseSong(params).samples), 0.25f);

    // The chords are spread across the field: the channels differ.
    double difference = 0.0;
    // Samples are interleaved stereo, so i and i+1 are the left and right of one frame. The
    // condition i + 1 < size never reads past a trailing single sample.
    for (size_t i = 0; i + 1 < a.samples.size(); i += 2)
        difference += std::fabs(a.samples[i] - a.samples[i + 1]);
    // The threshold is a total over the whole 32-beat song, so only the combined left–right
    // difference must exceed 1.0.
    EXPECT_GT(difference, 1.0);
}

// ---------------------------------------------------------------- low band and energy

struct ShareCase
{
    // Requested low-band share over the first part of the song.
    double start;
    // Requested low-band share over the last part of the song.
    double end;
};

void PrintTo(const ShareCase& c, std::ostream* os)
{
    *os << "low share " << c.start << " to " << c.end;
}

class SongLowShare : public ::testing::TestWithParam<ShareCase>
{
};

// Measures the synthesised low-band share where the profile holds steady (the first and last 16 of
// 64 beats) and bar by bar along the ramp between them.
TEST_P(SongLowShare, FollowsTheRequestedShareAtBothEnds)
{
    const ShareCase c = GetParam();
    SongParams params;
    params.bpm = 124.0;
    params.firstBeatSec = 0.6;
    params.lengthBeats = 64;
    params.sections = testmusic::typicalSections(64);
    params.lowShareStart = c.start;
    params.lowShareEnd = c.end;
    const Song song = testmusic::synthesiseSong(params);

    // The first and the last 16 beats, as an analysis would measure them ...
    const double first =
        testmusic::bandEnergy(song.samples, 2, frameOfBeat(song, 0), frameOfBeat(song, 16)).share();
    // bandEnergy takes the samples, the channel count 2, and a start and end frame. share() is the
    // low-band part of the total energy.
    const double last = testmusic::bandEnergy(song.samples, 2, frameOfBeat(song, 48), song.frames()).share();
    EXPECT_NEAR(first, c.start, 0.01);
    EXPECT_NEAR(last, c.end, 0.01);
    // ... and every single bar, along the ramp too.
    for (int bar = 0; bar < 16; ++bar)
    {
        // Each bar is four beats and is compared with the profile at beat 4·bar + 2, its middle.
        // Along the ramp that value stands for the bar's average; bar 10, for example, is checked
        // against beat 42.
        const double share =
            testmusic::bandEnergy(song.samples, 2, frameOfBeat(song, 4 * bar), frameOfBeat(song, 4 * bar + 4))
                .share();
        // The tolerance is 0.02, looser than the 0.01 of the 16-beat spans, because one bar gives
        // a shorter and noisier measurement.
        EXPECT_NEAR(share, testmusic::lowShareAtBeat(params, 4 * bar + 2), 0.02) << "bar " << bar;
    }
}

INSTANTIATE_TEST_SUITE_P(Shares, SongLowShare,
                         ::testing::Values(ShareCase{0.5, 0.5}, ShareCase{0.1, 0.8}, ShareCase{0.8, 0.2},
                                           ShareCase{0.3, 0.6}, ShareCase{0.02, 0.95}, ShareCase{0.95, 0.05}),
                         [](const ::testing::TestParamInfo<ShareCase>& info) {
                             // Names such as "Low10To80" for shares 0.1 and 0.8.
                             return "Low" + percentName(info.param.start) + "To" +
                                    percentName(info.param.end);
                         });

// The asserted values trace the profile over 80 beats. It holds the start share through beat 20,
// rises linearly to 0.4 at beat 40, reaches the end share by beat 60 and holds it to the end.
TEST(Song, LowShareProfileHoldsRampsAndClamps)
{
    SongParams params;
    params.lengthBeats = 80;
    params.lowShareStart = 0.2;
    params.lowShareEnd = 0.6;
    EXPECT_DOUBLE_EQ(testmusic::lowShareAtBeat(params, 0), 0.2);
    EXPECT_DOUBLE_EQ(testmusic::lowShareAtBeat(params, 20), 0.2);
    EXPECT_DOUBLE_EQ(testmusic::lowShareAtBeat(params, 40), 0.4);
    EXPECT_DOUBLE_EQ(testmusic::lowShareAtBeat(params, 60), 0.6);
    EXPECT_DOUBLE_EQ(testmusic::lowShareAtBeat(params, 79), 0.6);
    params.lowShareStart = 0.0;
    params.lowShareEnd = 1.0;
    // Requested shares of 0 and 1 come back as 0.02 and 0.95, so both ends are clamped.
    EXPECT_DOUBLE_EQ(testmusic::lowShareAtBeat(params, 0), 0.02);
    EXPECT_DOUBLE_EQ(testmusic::lowShareAtBeat(params, 79), 0.95);
}

// Checks that each section's RMS, in dB relative to the loudest, matches energyLevelDb of its
// energy.
TEST(Song, LevelFollowsTheSections)
{
    SongParams params;
    params.bpm = 128.0;
    params.lengthBeats = 80;
    // A constant low share keeps spectral changes out of it, so level differences come from the
    // sections alone.
    params.lowShareStart = params.lowShareEnd = 0.4;
    params.sections = {{"intro", 0, 16, 0.0},
                       {"verse", 16, 32, 3.0},
                       {"chorus", 32, 48, 10.0},
                       {"interlude", 48, 64, 6.0},
                       {"outro", 64, 80, 8.0}};
    const Song song = testmusic::synthesiseSong(params);

    auto sectionRms = [&](const testmusic::Section& s)
    { return testmusic::rms(song.samples, 2, frameOfBeat(song, s.startBeat), frameOfBeat(song, s.endBeat)); };
    // sections[2] is the chorus with energy 10. Its ratio to itself is 0 dB, so the test also
    // requires energyLevelDb(10) to be within 0.5 of 0.
    const double loudest = sectionRms(params.sections[2]);
    for (const testmusic::Section& s : params.sections)
        EXPECT_NEAR(dB(sectionRms(s) / loudest), testmusic::energyLevelDb(s.energy), 0.5) << s.kind;
}

TEST(Song, HiHatsThickenWithEnergy)
{
    // Onsets above 5 kHz, sensitive enough for hi-hats: per beat the kick, then none, the
    // off-beat, or three sixteenths, by energy.
    SongParams params;
    // At 125 BPM a beat is 0.48 s, or 21168 frames, and a sixteenth is 5292 frames.
    params.bpm = 125.0;
    params.lengthBeats = 64;
    params.sections = {
        {"intro", 0, 16, 1.0}, {"verse", 16, 32, 3.0}, {"chorus", 32, 48, 6.0}, {"outro", 48, 64, 9.0}};
    const Song song = testmusic::synthesiseSong(params);
    testmusic::OnsetOptions hats;
    // The 5 kHz high-pass keeps mostly the hi-hats, with kicks showing only as the onset on each
    // beat.
    hats.highPassHz = 5000.0;
    hats.lowPassHz = 0.0;
    hats.relativeLevel = 0.001;
    // A 1000-frame minimum gap is well below the 5292-frame sixteenth spacing, so neighbouring
    // hats are never merged.
    hats.minGapFrames = 1000;
    const std::vector<int64_t> onsets = testmusic::detectOnsets(song.samples, 2, hats);

    const double beatLength = 60.0 / params.bpm * testmusic::kSampleRate;
    // One row per 16-beat section, chosen with b / 16. Energies 6 and 9 share the same row, so
    // energies above 6 add no further hats.
    const std::vector<std::vector<double>> expected = {
        {0.0}, {0.0, 0.5}, {0.0, 0.25, 0.5, 0.75}, {0.0, 0.25, 0.5, 0.75}};
    std::vector<int64_t> want;
    for (int b = 0; b < params.lengthBeats; ++b)
        for (double at : expected[static_cast<size_t>(b / 16)])
            want.push_back(song.beatFrames[b] + std::llround(at * beatLength));
    // The counts must match first, so no hat is missed or doubled before positions are compared
    // pairwise.
    ASSERT_EQ(onsets.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(onsets[i], want[i], 100) << "onset " << i;
}

// Checks the layout typicalSections builds: sections cover the whole length, start on bar
// boundaries (multiples of 4 beats) and leave no gap between neighbours.
TEST(Song, TypicalSectionsCoverTheSongInBars)
{
    for (int length : {16, 64, 130})
    {
        const std::vector<testmusic::Section> sections = testmusic::typicalSections(length);
        // Even a 16-beat song gets at least one section.
        ASSERT_FALSE(sections.empty()) << length;
        EXPECT_EQ(sections.front().startBeat, 0);
        EXPECT_EQ(sections.back().endBeat, length);
        for (size_t i = 0; i < sections.size(); ++i)
        {
            EXPECT_LT(sections[i].startBeat, sections[i].endBeat);
            // Every section starts on a bar. The 130-beat case, which is not a multiple of 4,
            // shows that only the last section's end may fall mid-bar.
            EXPECT_EQ(sections[i].startBeat % 4, 0);
            if (i > 0)
            {
                // Each section starts where the previous one ended, so there is no gap or overlap.
                EXPECT_EQ(sections[i].startBeat, sections[i - 1].endBeat);
            }
        }
    }
    const std::vector<testmusic::Section> s = testmusic::typicalSections(64);
    // A 64-beat song gets the full layout of six sections.
    ASSERT_EQ(s.size(), 6u);
    EXPECT_EQ(s[0].kind, "intro");
    EXPECT_EQ(s[2].kind, "chorus");
    EXPECT_EQ(s[5].kind, "outro");
    EXPECT_EQ(s[4].energy, 9.0);
    // A zero-length song has no sections.
    EXPECT_TRUE(testmusic::typicalSections(0).empty());
}

TEST(Song, CamelotCodesOfKeys)
{
    struct Case
    {
        int root;
        bool minor;
        const char* code;
    };
    // Root 0 major is 8B, and its relative minor, root 9, shares the number as 8A. Each step of +7
    // semitones adds one to the number, wrapping after 12: 7 gives 9B, and 11 (five steps) gives
    // 13, which wraps to 1B. Roots −3 and 21 both reduce to 9 mod 12.
    const Case cases[] = {{0, false, "8B"},  {9, true, "8A"}, {7, false, "9B"}, {4, true, "9A"},
                          {11, false, "1B"}, {8, true, "1A"}, {5, false, "7B"}, {2, true, "7A"},
                          {6, false, "2B"},  {3, true, "2A"}, {-3, true, "8A"}, {21, true, "8A"}};
    for (const Case& c : cases)
        EXPECT_EQ(testmusic::camelotKey(c.root, c.minor), c.code)
            << c.root << (c.minor ? " minor" : " major");
}

// ---------------------------------------------------------------- measurements

struct ClickCase
{
    // Position of the first click in frames; it may be fractional.
    double firstFrame;
    // Spacing between clicks in frames; it may be fractional.
    double period;
    float background; // sine level under the clicks
};

void PrintTo(const ClickCase& c, std::ostream* os)
{
    *os << "first " << c.firstFrame << ", period " << c.period << ", background " << c.background;
}

class ClickDetection : public ::testing::TestWithParam<ClickCase>
{
};

TEST_P(ClickDetection, FindsEveryClickExactly)
{
    const ClickCase c = GetParam();
    // Five seconds at 44100 frames per second.
    const int64_t frames = 5 * 44100;
    // The expected onsets are the rounded grid positions that fall inside the signal.
    const std::vector<int64_t> grid = testmusic::gridFrames(c.firstFrame, c.period, frames);
    // At least six clicks, so the alternating levels are really exercised.
    ASSERT_GT(grid.size(), 5u);
    // Every other click 10 dB quieter.
    std::vector<float> signal(static_cast<size_t>(frames) * 2, 0.0f);
    for (size_t k = 0; k < grid.size(); ++k)
    {
        // Each click gets its own single-click train so its level can alternate.
        // 20·log10(0.19/0.6) ≈ −10.0 dB.
        const std::vector<float> one = testmusic::clickTrain(frames, {grid[k]}, k % 2 == 0 ? 0.6f : 0.19f);
        for (size_t i = 0; i < signal.size(); ++i)
            signal[i] += one[i];
    }
    // A bass and a chord tone under the clicks, faded in over 0.1 s so their start is no onset.
    const std::vector<float> low = testmusic::sine(frames, 55.0, c.background);
    // The chord tone is a third of the bass level, so the 440 Hz part never dominates.
    const std::vector<float> mid = testmusic::sine(frames, 440.0, c.background / 3);
    for (size_t i = 0; i < signal.size(); ++i)
        signal[i] += (low[i] + mid[i]) * std::min(1.0f, float(i / 2) / 4410.0f);
    // Exact equality: every click is found at its rounded frame, quiet ones included, and nothing
    // else is.
    EXPECT_EQ(testmusic::detectOnsets(signal), grid);
}

// Names such as "First1000_4_Period21000_5".
INSTANTIATE_TEST_SUITE_P(Grids, ClickDetection,
                         ::testing::Values(ClickCase{0.0, 22050.0, 0.0f}, ClickCase{1000.4, 21000.5, 0.3f},
                                           ClickCase{37.5, 10336.9, 0.5f}, ClickCase{5.0, 4410.0, 0.2f},
                                           ClickCase{44100.0, 29403.3, 0.4f}),
                         [](const ::testing::TestParamInfo<ClickCase>& info) {
                             return "First" + numberName(info.param.firstFrame) + "_Period" +
                                    numberName(info.param.period);
                         });

TEST(ClickTrain, ShapeAndPlacement)
{
    // A train of 1000 frames with 3 channels. Clicks at −5 and 1000 lie outside and are dropped;
    // those at 10 and 990 are kept, and the one at 990 is cut off at the end.
    const std::vector<float> t = testmusic::clickTrain(1000, {-5, 10, 990, 1000}, 0.5f, 3);
    ASSERT_EQ(t.size(), 3000u);
    for (int c = 0; c < 3; ++c)
    {
        // The frame before a click is still silent in every channel.
        EXPECT_EQ(t[3 * 9 + c], 0.0f);
        EXPECT_EQ(t[3 * 10 + c], 0.5f); // the first sample is the largest
    }
    float later = 0.0f;
    // Scans the left channel of the decay after the first sample up to the second click.
    for (size_t f = 11; f < 990; ++f)
        later = std::max(later, std::fabs(t[3 * f]));
    // Every later sample stays below the first one.
    EXPECT_LT(later, 0.5f);
    // Yet the click has a body, not just one impulse sample.
    EXPECT_GT(later, 0.1f);
    // At 44100 frames per second, 4.5 ms is about 198 frames, so frame 300 (290 past the click) is
    // back to silence.
    EXPECT_EQ(t[3 * 300], 0.0f); // 4.5 ms long
    // A click cut short by the end of the train still starts at full level.
    EXPECT_EQ(t[3 * 990], 0.5f);
    // A zero-length train is empty even when a click is placed at frame 0.
    EXPECT_TRUE(testmusic::clickTrain(0, {0}).empty());
}

TEST(ClickTrain, GridFrames)
{
    // Positions 10, 12.5, 15 and 17.5 round half away from zero to 10, 13, 15 and 18. Position 20
    // is the end and is excluded.
    EXPECT_EQ(testmusic::gridFrames(10.0, 2.5, 20), (std::vector<int64_t>{10, 13, 15, 18}));
    EXPECT_EQ(testmusic::gridFrames(-3.0, 2.5, 5), (std::vector<int64_t>{2})); // -1 and 5 lie outside
    // Periods of 0, half a frame or NaN give no grid at all.
    EXPECT_TRUE(testmusic::gridFrames(0.0, 0.0, 100).empty());
    EXPECT_TRUE(testmusic::gridFrames(0.0, 0.5, 100).empty());
    EXPECT_TRUE(testmusic::gridFrames(0.0, NAN, 100).empty());
}

TEST(Onsets, NothingInSilenceOrSteadyTones)
{
    EXPECT_TRUE(testmusic::detectOnsets(std::vector<float>(88200, 0.0f)).empty());
    EXPECT_TRUE(testmusic::detectOnsets({}).empty());
    // A hi-hat-like noise bed at a steady level has no onsets after its start.
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    std::vector<float> bed(88200 * 2);
    for (float& s : bed)
        s = noise(rng);
    const std::vector<int64_t> found = testmusic::detectOnsets(bed);
    // At most one onset is allowed, and only within the first 256 frames, where the noise starts
    // from silence.
    ASSERT_LE(found.size(), 1u);
    if (!found.empty())
    {
        EXPECT_LT(found[0], 256);
    }
}

TEST(Onsets, MatchingToExpectedFrames)
{
    // Found onsets may be unsorted. The result has one entry per expected frame, and offset is
    // found minus expected.
    const std::vector<testmusic::OnsetMatch> m =
        testmusic::matchOnsets({390, 100, 205}, {100, 200, 300, 400}, 20);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_TRUE(m[0].found);
    EXPECT_EQ(m[0].offset, 0);
    EXPECT_TRUE(m[1].found);
    // 205 against 200 gives +5. Nothing lies within 20 frames of 300. 390 against 400 gives −10.
    EXPECT_EQ(m[1].offset, 5);
    EXPECT_FALSE(m[2].found);
    EXPECT_TRUE(m[3].found);
    EXPECT_EQ(m[3].offset, -10);
    // With no found onsets, every expected frame is reported as not found.
    EXPECT_FALSE(testmusic::matchOnsets({}, {5}, 100)[0].found);
}

TEST(BandEnergy, SplitsAtTheCutoff)
{
    // Two seconds at 44100 frames per second.
    const int64_t frames = 2 * 44100;
    struct Case
    {
        double lowHz;
        double highHz;
        float lowLevel;
        float highLevel;
        double share;
        double tolerance;
    };
    const Case cases[] = {
        {60.0, 1000.0, 0.5f, 0.0f, 1.0, 0.005}, // all low
        {60.0, 1000.0, 0.0f, 0.5f, 0.0, 0.005}, // all high
        {60.0, 1000.0, 0.3f, 0.3f, 0.5, 0.01},  // equal energies
        {80.0, 400.0, 0.3f, 0.6f, 0.2, 0.01},   // one to four
        {150.0, 1000.0, 0.4f, 0.0f, 0.5, 0.02}, // at the cutoff: half the energy
    };
    for (const Case& c : cases)
    {
        const std::vector<float> a = testmusic::sine(frames, c.lowHz, c.lowLevel);
        const std::vector<float> b = testmusic::sine(frames, c.highHz, c.highLevel);
        std::vector<float> mix(a.size());
        for (size_t i = 0; i < mix.size(); ++i)
            mix[i] = a[i] + b[i];
        // Measured in the middle: the filter settles on the frames before the range.
        EXPECT_NEAR(testmusic::bandEnergy(mix, 2, 22050, frames - 22050).share(), c.share, c.tolerance)
            << c.lowHz << " Hz and " << c.highHz << " Hz";
    }
    // Silence gives a share of 0, not NaN, even though low and total energy are both zero.
    EXPECT_EQ(testmusic::bandEnergy(std::vector<float>(1000, 0.0f)).share(), 0.0);
    // A range whose start (400) lies after its end (300) measures nothing.
    EXPECT_EQ(testmusic::bandEnergy(std::vector<float>(1000, 0.5f), 2, 400, 300).total, 0.0);
}

TEST(Rms, OfKnownSignals)
{
    // 441 Hz over 44100 frames is whole cycles, so the RMS is exactly amplitude/√2.
    const std::vector<float> s = testmusic::sine(44100, 441.0, 0.8f);
    // 0.8/√2 ≈ 0.5657.
    EXPECT_NEAR(testmusic::rms(s), 0.8 / std::sqrt(2.0), 1e-4);
    // One channel, frames 10 to 20 of a constant −0.25: the RMS is the magnitude, 0.25.
    EXPECT_NEAR(testmusic::rms(std::vector<float>(100, -0.25f), 1, 10, 20), 0.25, 1e-9);
    // An empty range gives 0.
    EXPECT_EQ(testmusic::rms(s, 2, 500, 500), 0.0);
    EXPECT_EQ(testmusic::rms({}), 0.0);
    // An end past the signal is clamped to the signal's end.
    EXPECT_NEAR(testmusic::rms(s, 2, 44000, 1 << 30), testmusic::rms(s, 2, 44000, 44100), 1e-12);
}

// ---------------------------------------------------------------- WAV files

namespace
{
// A WAV file built byte by byte, for layouts the writer does not produce.
struct WavBytes
{
    // Every chunk that follows "WAVE". save adds the RIFF header in front.
    std::string bytes;

    // Appends the low byte first (little-endian), as RIFF requires.
    void u16(uint32_t v)
    {
        bytes.push_back(char(v & 0xff));
        bytes.push_back(char((v >> 8) & 0xff));
    }
    void u32(uint32_t v)
    {
        // Low half first, so the four bytes come out little-endian.
        u16(v & 0xffff);
        u16(v >> 16);
    }
    // RIFF chunks start on even offsets. The size field counts only the body, and a zero byte pads
    // odd bodies unless pad is false.
    void chunk(const char* id, const std::string& body, bool pad = true)
    {
        bytes += id;
        u32(uint32_t(body.size()));
        bytes += body;
        if (pad && body.size() % 2 == 1)
            bytes.push_back('\0');
    }
    // The RIFF size counts "WAVE" (4 bytes) plus all chunks, but not the 8-byte RIFF header
    // itself.
    void save(const std::string& path) const
    {
        std::ofstream(fs::u8path(path), std::ios::binary)
            << "RIFF" << le32(uint32_t(bytes.size() + 4)) << "WAVE" << bytes;
    }
    // Little-endian encoding of one 32-bit value, for use inside the stream expression.
    static std::string le32(uint32_t v)
    {
        WavBytes w;
        w.u32(v);
        return w.bytes;
    }
};

// Builds a fmt chunk body. With extensible set, the tag field becomes 0xFFFE and the real tag
// moves into the extension.
std::string formatBody(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, bool extensible)
{
    WavBytes w;
    w.u16(extensible ? 0xfffe : tag);
    w.u16(channels);
    w.u32(rate);
    // Byte rate is rate × block align. For 44100 Hz, 2 channels and 16 bits this is 176400.
    w.u32(rate * channels * bits / 8);
    // Block align is the bytes of one frame: 2 channels × 16 bits gives 4.
    w.u16(channels * bits / 8);
    w.u16(bits);
    if (extensible)
    {
        // The extension is 22 bytes: 2 for valid bits, 4 for the mask, 2 for the tag and 14 more.
        w.u16(22);
        w.u16(bits);
        w.u32(3); // channel mask
        w.u16(tag);
        w.bytes += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    return w.bytes;
}
} // namespace

// Float32 must come back bit for bit, including −0, infinitesimal and out-of-range values, through
// a non-ASCII path.
TEST(Wav, FloatRoundTripIsBitExactOnAUtf8Path)
{
    std::vector<float> samples = {0.0f, -0.0f, 1.0f, -1.0f, 1e-30f, 1e-42f /* denormal */, 3.5f, -1234.5f};
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int i = 0; i < 2000; ++i)
        samples.push_back(dist(rng));
    // Chinese, accented and dash characters in the name test UTF-8 path handling on every
    // platform.
    const std::string path = scratchFile("往返 ü – float.wav");
    std::string error;
    ASSERT_TRUE(testmusic::writeWav(path, samples, 2, 44100, testmusic::WavFormat::float32, error)) << error;
    testmusic::WavAudio audio;
    ASSERT_TRUE(testmusic::readWav(path, audio, error)) << error;
    EXPECT_EQ(audio.sampleRate, 44100);
    EXPECT_EQ(audio.channels, 2);
    ASSERT_EQ(audio.samples.size(), samples.size());
    // memcmp, not float equality, so −0.0 and the denormal must keep their exact bits.
    EXPECT_EQ(std::memcmp(audio.samples.data(), samples.data(), samples.size() * sizeof(float)), 0);
    // A 44-byte header with no extra chunks plus 4 bytes per sample. For 2008 samples that is 8076
    // bytes.
    EXPECT_EQ(fs::file_size(fs::u8path(path)), 44 + samples.size() * 4);
}

TEST(Wav, Pcm16RoundTripWithinOneStepAndClamped)
{
    const std::vector<float> samples = {0.0f, 0.5f, -0.5f, 0.123456f, -0.999f, 1.0f, -1.0f, 1.7f, -3.0f};
    const std::string path = scratchFile("pcm16 round trip.wav");
    std::string error;
    ASSERT_TRUE(testmusic::writeWav(path, samples, 1, 48000, testmusic::WavFormat::pcm16, error)) << error;
    testmusic::WavAudio audio;
    ASSERT_TRUE(testmusic::readWav(path, audio, error)) << error;
    EXPECT_EQ(audio.sampleRate, 48000);
    EXPECT_EQ(audio.channels, 1);
    ASSERT_EQ(audio.samples.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        EXPECT_NEAR(audio.samples[i], std::min(1.0f, std::max(-1.0f, samples[i])), 1.0 / 32768) << i;
    // −0.5 is exactly −16384/32768, so it round-trips with no error.
    EXPECT_EQ(audio.samples[2], -0.5f); // exact steps stay exact
    // −3.0 is clamped to exactly −1.0.
    EXPECT_EQ(audio.samples[8], -1.0f);
}

TEST(Wav, ReadsOtherLayouts)
{
    struct Case
    {
        const char* what;
        uint16_t tag;
        uint16_t bits;
        bool extensible;
        std::string data;
        std::vector<float> expected;
    };
    WavBytes pcm24, pcm8, f64;
    // 24-bit values scale by 2²³: 4194304 (2²²) gives 0.5, −8388608 gives −1, and the largest
    // positive value gives 8388607/8388608.
    for (int32_t v : {0, 4194304, -8388608, 8388607})
    {
        pcm24.bytes.push_back(char(v & 0xff));
        pcm24.bytes.push_back(char((v >> 8) & 0xff));
        pcm24.bytes.push_back(char((v >> 16) & 0xff));
    }
    // 8-bit WAV is unsigned around 128: 128 gives 0, 192 gives 64/128 = 0.5, 0 gives −1, and 255
    // gives 127/128.
    for (unsigned char v : {128, 192, 0, 255})
        pcm8.bytes.push_back(char(v));
    for (double v : {0.25, -0.75})
    {
        uint64_t bits = 0;
        std::memcpy(&bits, &v, 8);
        // The low 32 bits go first, so the double is stored little-endian.
        f64.u32(uint32_t(bits));
        f64.u32(uint32_t(bits >> 32));
    }
    const Case cases[] = {
        {"24-bit", 1, 24, false, pcm24.bytes, {0.0f, 0.5f, -1.0f, 8388607.0f / 8388608.0f}},
        {"24-bit extensible", 1, 24, true, pcm24.bytes, {0.0f, 0.5f, -1.0f, 8388607.0f / 8388608.0f}},
        {"8-bit", 1, 8, false, pcm8.bytes, {0.0f, 0.5f, -1.0f, 127.0f / 128.0f}},
        {"64-bit float", 3, 64, false, f64.bytes, {0.25f, -0.75f}},
    };
    for (const Case& c : cases)
    {
        WavBytes file;
        // The reader must skip the padding byte too, or it would look for the fmt chunk one byte
        // too early.
        file.chunk("LIST", "odd", true); // an odd chunk before the format, padded
        file.chunk("fmt ", formatBody(c.tag, 1, 22050, c.bits, c.extensible));
        file.chunk("data", c.data);
        const std::string path = scratchFile(std::string("layout ") + c.what + ".wav");
        file.save(path);
        testmusic::WavAudio audio;
        std::string error;
        // Each layout is mono at 22050 Hz, which checks that the rate comes from the fmt chunk.
        ASSERT_TRUE(testmusic::readWav(path, audio, error)) << c.what << ": " << error;
        EXPECT_EQ(audio.sampleRate, 22050) << c.what;
        // Exact equality: each expected value is exactly representable, so the reader's scaling
        // must be exact too.
        EXPECT_EQ(audio.samples, c.expected) << c.what;
    }
}

// Every failure returns false with a non-empty error text.
TEST(Wav, FailuresComeBackWithAText)
{
    std::string error;
    testmusic::WavAudio audio;
    // A missing file.
    EXPECT_FALSE(testmusic::readWav(scratchFile("does not exist.wav"), audio, error));
    EXPECT_FALSE(error.empty());

    const std::string junk = scratchFile("junk.wav");
    // A file without a RIFF header.
    std::ofstream(fs::u8path(junk), std::ios::binary) << "this is not a wave file at all";
    error.clear();
    EXPECT_FALSE(testmusic::readWav(junk, audio, error));
    EXPECT_FALSE(error.empty());

    WavBytes noData;
    // A valid fmt chunk but no data chunk.
    noData.chunk("fmt ", formatBody(1, 2, 44100, 16, false));
    const std::string headerOnly = scratchFile("header only.wav");
    noData.save(headerOnly);
    error.clear();
    EXPECT_FALSE(testmusic::readWav(headerOnly, audio, error));
    EXPECT_FALSE(error.empty());

    WavBytes alaw;
    // Tag 6 with 8 bits is a compressed format, which the reader refuses with a text containing
    // "unsupported".
    alaw.chunk("fmt ", formatBody(6, 1, 8000, 8, false));
    alaw.chunk("data", "abcd");
    const std::string compressed = scratchFile("a-law.wav");
    alaw.save(compressed);
    error.clear();
    EXPECT_FALSE(testmusic::readWav(compressed, audio, error));
    EXPECT_NE(error.find("unsupported"), std::string::npos);

    error.clear();
    // Writing with zero channels is refused.
    EXPECT_FALSE(
        testmusic::writeWav(scratchFile("x.wav"), {0.0f}, 0, 44100, testmusic::WavFormat::pcm16, error));
    EXPECT_FALSE(error.empty());
    error.clear();
    // The writer does not create missing folders, so a path into one fails.
    EXPECT_FALSE(testmusic::writeWav((scratchFolder() / "no such folder" / "x.wav").u8string(), {0.0f}, 1,
                                     44100, testmusic::WavFormat::pcm16, error));
    EXPECT_FALSE(error.empty());
}

TEST(Wav, TruncatedDataKeepsWhatIsThere)
{
    // A writer that stopped early: the data chunk claims more than the file holds.
    WavBytes file;
    file.chunk("fmt ", formatBody(1, 2, 44100, 16, false));
    file.bytes += "data";
    // The data chunk claims 1000 bytes, but only 6 follow.
    file.u32(1000);
    // Three 16-bit samples make one and a half stereo frames.
    for (int16_t v : {16384, -16384, 8192})
        file.u16(uint16_t(v));
    const std::string path = scratchFile("truncated.wav");
    file.save(path);
    testmusic::WavAudio audio;
    std::string error;
    ASSERT_TRUE(testmusic::readWav(path, audio, error)) << error;
    // The half frame is dropped, and 16384/32768 gives exactly 0.5.
    EXPECT_EQ(audio.samples, (std::vector<float>{0.5f, -0.5f})); // whole frames only
}

TEST(Wav, DumpGoesToTheTestOutputFolder)
{
    // Skipped rather than failed when no output folder is configured.
    if (testmusic::testOutputFolder().empty())
        GTEST_SKIP() << "TOVANEL_TEST_OUTPUT is not set";
    const std::vector<float> clicks = testmusic::clickTrain(44100, {0, 22050});
    // dumpForListening takes a bare file name and places it in the output folder.
    ASSERT_TRUE(testmusic::dumpForListening("dump check.wav", clicks));
    testmusic::WavAudio audio;
    std::string error;
    ASSERT_TRUE(testmusic::readWav((fs::u8path(testmusic::testOutputFolder()) / "dump check.wav").u8string(),
                                   audio, error))
        << error;
    // Exact equality holds only if the dump keeps every sample value as given.
    EXPECT_EQ(audio.samples, clicks);
}
