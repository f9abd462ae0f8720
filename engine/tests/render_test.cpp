/*
 * Tests the mixing renderer. renderBeats adds a beat range of a stereo track into a mix buffer,
 * renderLeg stretches a beat range onto a master tempo, and renderTransition lays out a lead, a
 * window and a post part of two tracks, applies the plan's effect and fills a TransitionReport.
 * The helpers build tracks whose samples can be predicted: silence, ramps, constants, sine tones
 * and cached synthesised songs. Results are measured with onset detection, single-bin Fourier
 * amplitudes and band energy. Expected frame positions all come from beatFrames and nearestFrames,
 * with lead and window lengths rounded to whole frames separately.
 */
#include "sarvel/planner.h"
#include "sarvel/render.h"

#include <gtest/gtest.h>
#include <testmusic/testmusic.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

using namespace sarvel;

namespace
{
// All frame arithmetic assumes 44100 frames per second, with interleaved stereo (two floats per
// frame).
constexpr double kSr = 44100.0;
constexpr double kPi = 3.14159265358979323846;
// Stretcher kinds, passed as the last argument of renderLeg and renderTransition; many tests pass
// a literal 1, which is kRubberBand.
constexpr int kRubberBand = 1;
constexpr int kPhaseVocoder = 0;

// A stretcher kind as a test name.
std::string stretcherName(int kind)
{
    // Any kind other than kRubberBand is named PhaseVocoder. The result must be a valid gtest
    // identifier, because it becomes the test name suffix.
    return kind == kRubberBand ? "RubberBand" : "PhaseVocoder";
}

double beatFrames(double bpm)
{
    // Frames per beat. For example, 120 bpm gives 44100 × 60 / 120 = 22050, and 126 bpm gives
    // exactly 21000.
    return kSr * 60.0 / bpm;
}
size_t nearestFrames(double x)
{
    // Rounds half away from zero. A negative x would wrap in the size_t cast, and every caller
    // here passes a non-negative value.
    return static_cast<size_t>(std::llround(x));
}

TrackAudio silentTrack(const std::string& name, double bpm, double seconds)
{
    TrackAudio t;
    t.name = name;
    t.bpm = bpm;
    // The frame count is rounded before doubling, so the vector always holds whole frames: 10 s
    // gives 441000 frames, or 882000 floats.
    t.samples.assign(nearestFrames(seconds * kSr) * 2, 0.0f);
    return t;
}

// A synthesised song (kick on every beat, hi-hats, bass, chords) on a known grid.
TrackAudio songTrack(const std::string& name, double bpm, double firstBeatSec, double seconds,
                     uint64_t seed = 1)
{
    testmusic::SongParams recipe;
    recipe.bpm = bpm;
    recipe.firstBeatSec = firstBeatSec;
    recipe.lengthSec = seconds;
    // The section count uses whole beats of the song's length, truncated: 14 s at 120 bpm gives
    // 28.
    recipe.sections = testmusic::typicalSections(static_cast<int>(seconds * bpm / 60.0));
    recipe.seed = seed;
    // Synthesis takes a while; tests share the songs they ask for alike.
    static std::map<std::tuple<double, double, double, uint64_t>, std::vector<float>> made;
    // operator[] inserts an empty vector on the first lookup, so an empty entry means "not made
    // yet".
    auto& samples = made[{bpm, firstBeatSec, seconds, seed}];
    if (samples.empty())
        samples = testmusic::synthesiseSong(recipe).samples;
    TrackAudio t;
    t.name = name;
    t.bpm = bpm;
    t.firstBeatSec = firstBeatSec;
    // An explicit copy, so tests that edit a track's samples leave the cached song as it was.
    t.samples = std::vector<float>(samples);
    return t;
}

// Every sample tells where it came from: left = frame × 1e-6, right = −left.
TrackAudio rampTrack(const std::string& name, double bpm, double seconds)
{
    // Frame f holds f × 1e-6, so a test can recover the source frame from any output value by
    // dividing by 1e-6. Near the end of a 30 s ramp, float spacing is about 1.2e-7, so recovered
    // positions are only good to about a tenth of a frame.
    TrackAudio t = silentTrack(name, bpm, seconds);
    std::vector<float> samples(t.samples.size());
    for (size_t f = 0; f < t.frames(); ++f)
    {
        samples[2 * f] = static_cast<float>(f * 1e-6);
        samples[2 * f + 1] = -static_cast<float>(f * 1e-6);
    }
    t.samples = std::move(samples);
    return t;
}

TrackAudio constantTrack(const std::string& name, double bpm, double seconds, float value)
{
    TrackAudio t = silentTrack(name, bpm, seconds);
    // Both channels of every frame get the same value. On this DC signal a gain or fade can be
    // read straight off the output.
    t.samples.assign(t.samples.size(), value);
    return t;
}

struct Tone
{
    double hz;
    double amplitude;
};

// Sums sines that are identical in both channels. Each phase is taken from the absolute frame
// index, so the tone is continuous across the whole track.
TrackAudio toneTrack(const std::string& name, double bpm, double seconds, const std::vector<Tone>& tones)
{
    TrackAudio t = silentTrack(name, bpm, seconds);
    std::vector<float> samples(t.samples.size());
    for (size_t f = 0; f < t.frames(); ++f)
    {
        double v = 0.0;
        for (const Tone& tone : tones)
            v += tone.amplitude * std::sin(2 * kPi * tone.hz * f / kSr);
        samples[2 * f] = samples[2 * f + 1] = static_cast<float>(v);
    }
    t.samples = std::move(samples);
    return t;
}

// Amplitude of the `hz` component of the left channel over [from, from + count).
double toneAmplitude(const std::vector<float>& mix, size_t from, size_t count, double hz)
{
    // A single-bin DFT: the samples are correlated with a cosine and a sine of the absolute frame
    // index. For a sinusoid of amplitude A covering whole cycles it returns about A.
    double re = 0.0, im = 0.0;
    for (size_t i = 0; i < count; ++i)
    {
        const double x = mix[2 * (from + i)];
        re += x * std::cos(2 * kPi * hz * (from + i) / kSr);
        im += x * std::sin(2 * kPi * hz * (from + i) / kSr);
    }
    // The factor 2 / count normalises the result. Half a beat at 120 bpm (11025 frames) spans
    // exactly 15 cycles at 60 Hz and 1250 at 5 kHz, so the two bins do not leak into each other.
    return 2.0 * std::hypot(re, im) / static_cast<double>(count);
}

// The detected onset nearest to `expected` within 0.3 beat; NaN when there is none.
double onsetNear(const std::vector<int64_t>& onsets, double expected, double beat)
{
    // best starts as NaN, so fabs(best - expected) is NaN and the >= test is false. The first
    // onset in range is therefore always accepted. After that an onset replaces it only when
    // strictly nearer, so on a tie the one earlier in the list stays.
    double best = std::numeric_limits<double>::quiet_NaN();
    for (int64_t onset : onsets)
        if (std::fabs(onset - expected) <= 0.3 * beat &&
            !(std::fabs(onset - expected) >= std::fabs(best - expected)))
            best = static_cast<double>(onset);
    return best;
}

// windowBeats defaults to 6. The WindowLimits test shows how the renderer clamps the value it is
// given.
TransitionPlan planOf(TransitionType type, bool sync, int windowBeats = 6)
{
    TransitionPlan plan;
    plan.type = type;
    plan.sync = sync;
    plan.windowBeats = windowBeats;
    return plan;
}

// Only the index is set; renderTransition fills in the rest. One test relies on fields set by the
// caller surviving an unsynced render.
TransitionReport freshReport(int index = 0)
{
    TransitionReport report;
    report.index = index;
    return report;
}

// ---------------------------------------------------------------------------------------
// renderBeats and renderLeg

TEST(RenderBeats, CopiesSampleForSampleWithSilenceOutsideTheTrack)
{
    TrackAudio track = rampTrack("ramp", 120, 10.0);
    // With the first beat at 0.5 s and 120 bpm, beat n starts at (0.5 n + 0.5) s. Beat -2
    // therefore starts at -0.5 s, which is frame -22050.
    track.firstBeatSec = 0.5;
    const double S = beatFrames(120);

    // Beat -2 lies half a second before the first frame; the copy runs on into silence there.
    std::vector<float> mix(50 * 2, 0.25f);
    // The arguments are the buffer, the track, the first beat, the beat count, the frame offset to
    // write at, and a per-frame gain (empty means unity). The buffer holds only 50 frames, so
    // writing at frame 100 must grow it while keeping the 0.25 prefix.
    const size_t count = renderBeats(mix, track, -2, 4, 100, {});
    EXPECT_EQ(count, nearestFrames(4 * S));
    ASSERT_EQ(mix.size(), (100 + count) * 2);
    for (size_t f = 0; f < 50; ++f)
        EXPECT_EQ(mix[2 * f], 0.25f);
    // first is -22050, so the first 22050 copied frames come from before the track and must be
    // zero.
    const long long first = std::llround((-2 * 0.5 + 0.5) * kSr);
    for (size_t i = 0; i < count; ++i)
    {
        const long long src = first + static_cast<long long>(i);
        const float expected = src < 0 ? 0.0f : track.samples[2 * src];
        ASSERT_EQ(mix[2 * (100 + i)], expected) << i;
        ASSERT_EQ(mix[2 * (100 + i) + 1], src < 0 ? 0.0f : track.samples[2 * src + 1]) << i;
    }

    // Past the track's end: still the full count, silence, and the buffer only grows.
    std::vector<float> tail;
    // Beat 18 starts at 9.5 s of a 10 s track. Only 22050 frames of real audio remain, yet the
    // count is still 4 beats (88200 frames).
    EXPECT_EQ(renderBeats(tail, track, 18, 4, 0, {}), nearestFrames(4 * S));
    const size_t frames = track.frames();
    // Here start is 418950. Frames at or past the track's end must be zero.
    const long long start = std::llround((18 * 0.5 + 0.5) * kSr);
    for (size_t i = 0; i < tail.size() / 2; ++i)
        ASSERT_EQ(tail[2 * i], start + static_cast<long long>(i) < static_cast<long long>(frames)
                                   ? track.samples[2 * (start + i)]
                                   : 0.0f);
}

TEST(RenderBeats, AddsAndAppliesGain)
{
    const TrackAudio track = constantTrack("dc", 120, 4.0, 0.5f);
    std::vector<float> mix;
    renderBeats(mix, track, 0, 2, 0, {});
    renderBeats(mix, track, 0, 2, 0, {}); // adds, never overwrites
    // 0.5 + 0.5 is exact in float, so the test can compare with equality.
    for (size_t i = 0; i < mix.size(); ++i)
        ASSERT_EQ(mix[i], 1.0f);

    std::vector<float> gained;
    // The gain is indexed by frame and applies to both channels. Frame 1 is scaled by 0.5, giving
    // 0.25 at index 2; frame 2 is scaled by 2, giving 1.0 at its right channel, index 5.
    const std::vector<float> gain = {0.0f, 0.5f, 2.0f};
    const size_t count = renderBeats(gained, track, 0, 1, 0, gain);
    ASSERT_EQ(count, nearestFrames(beatFrames(120)));
    EXPECT_EQ(gained[0], 0.0f);
    EXPECT_EQ(gained[2], 0.25f);
    EXPECT_EQ(gained[5], 1.0f);
    // Frames past a short gain vector keep full level.
    EXPECT_EQ(gained[2 * 3], 0.5f);
    EXPECT_EQ(gained[2 * (count - 1)], 0.5f);
}

TEST(RenderLeg, UnityRatioIsACopy)
{
    const TrackAudio track = rampTrack("ramp", 120, 12.0);
    std::vector<float> copied, leg;
    // A copy of beats 3 to 12 at the track's own tempo, to compare with the leg rendered at almost
    // the same tempo.
    const size_t n = renderBeats(copied, track, 3, 10, 0, {});
    // Within 1e-9 of unity counts as unity.
    EXPECT_EQ(renderLeg(leg, track, 3, 10, 120.0 * (1 + 5e-10), 0, kRubberBand), n);
    EXPECT_EQ(leg, copied);

    std::vector<float> untouched(10, 0.5f);
    // Zero and negative beat counts return 0 and leave the buffer as it was, even with a master
    // tempo that would need stretching.
    EXPECT_EQ(renderLeg(untouched, track, 0, 0, 126.0, 0, kRubberBand), 0u);
    EXPECT_EQ(renderLeg(untouched, track, 0, -4, 126.0, 0, kRubberBand), 0u);
    EXPECT_EQ(untouched, std::vector<float>(10, 0.5f));
}

// Parameterised by stretcher kind; the instantiation runs both kinds.
class RenderLegStretch : public ::testing::TestWithParam<int>
{
};

TEST_P(RenderLegStretch, ChunksLandOnTheMasterGrid)
{
    // 14 s at 120 bpm holds 28 beats, enough for beats 4 to 23.
    const TrackAudio track = songTrack("kicks", 120, 0.25, 14.0);
    const double master = 126.0;
    const double P = beatFrames(master);
    std::vector<float> mix(1000 * 2, 0.0f);
    // 20 beats: one chunk of 16 and one of 4, each rounded on its own.
    const size_t written = renderLeg(mix, track, 4, 20, master, 1000, GetParam());
    // At 126 bpm P is 21000, so the chunks are 336000 and 84000 frames. The rounding is exact
    // here, but the formula keeps the two chunks apart.
    const size_t firstChunk = nearestFrames(16 * P);
    EXPECT_EQ(written, firstChunk + nearestFrames(4 * P));
    EXPECT_EQ(mix.size() / 2, 1000 + written);

    const std::vector<int64_t> onsets = testmusic::detectOnsets(mix);
    double worst = 0.0;
    for (int j = 0; j < 20; ++j)
    {
        // Beats of the second chunk are measured from the rounded end of the first chunk, not from
        // 1000 + j × P.
        const double expected = j < 16 ? 1000 + j * P : 1000 + firstChunk + (j - 16) * P;
        const double onset = onsetNear(onsets, expected, P);
        ASSERT_FALSE(std::isnan(onset)) << "beat " << j;
        worst = std::max(worst, std::fabs(onset - expected) / P);
    }
    // A hundredth of a beat is 210 frames at 126 bpm.
    EXPECT_LT(worst, 0.01);
    RecordProperty("worst_leg_kick_error_beats", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(Render, RenderLegStretch, ::testing::Values(kRubberBand, kPhaseVocoder),
                         [](const ::testing::TestParamInfo<int>& info) { return stretcherName(info.param); });

// ---------------------------------------------------------------------------------------
// Synced transitions

struct SyncCase
{
    double outBpm;
    double inBpm;
    int kind;
    double tolerance; // beats
};

// gtest prints this for a failing parameter.
std::ostream& operator<<(std::ostream& os, const SyncCase& c)
{
    return os << c.outBpm << "->" << c.inBpm << " kind " << c.kind;
}

// Folds an error to the nearest beat, as the sync loop does.
double folded(double err)
{
    // Maps an error into [-0.5, 0.5). For example, 1.3 → 1.3 - floor(1.8) = 0.3, and -0.6 → -0.6 -
    // floor(-0.1) = 0.4.
    return err - std::floor(err + 0.5);
}

struct KickCheck
{
    double worstAfterFirst = 0.0; // beats 2 … w + post
    double worstAgreement = 0.0;  // reported against measured, per measured beat
};

// Measures every incoming kick of an isolated incoming (silent outgoing) against the
// master grid and the report.
KickCheck checkIncomingKicks(const std::vector<float>& mix, size_t windowStart, double P, int beats,
                             const TransitionReport& report)
{
    KickCheck check;
    const std::vector<int64_t> onsets = testmusic::detectOnsets(mix);
    // Indexed by beat number. Entries 1 to beats - 1 are filled; index 0 is the window start and
    // stays NaN.
    std::vector<double> measured(beats + 1, std::numeric_limits<double>::quiet_NaN());
    for (int k = 1; k < beats; ++k)
    {
        const double expected = windowStart + k * P;
        const double onset = onsetNear(onsets, expected, P);
        EXPECT_FALSE(std::isnan(onset)) << "incoming beat " << k;
        measured[k] = (onset - expected) / P;
        // The first incoming beat is left out of worstAfterFirst, but its agreement with the
        // report is still checked below.
        if (k >= 2)
            check.worstAfterFirst = std::max(check.worstAfterFirst, std::fabs(measured[k]));
    }
    for (const BeatError& be : report.beat_errors)
    {
        // A jump moves the source before the beat is played, so the kick lands where the
        // folded error was taken off the reported one.
        const double landed = be.jumped ? be.error_beats - folded(be.error_beats) : be.error_beats;
        check.worstAgreement = std::max(check.worstAgreement, std::fabs(measured[be.beat] - landed));
    }
    return check;
}

class SyncedTransition : public ::testing::TestWithParam<SyncCase>
{
};

TEST_P(SyncedTransition, IncomingKicksLandOnTheMasterGrid)
{
    const SyncCase& c = GetParam();
    const double master = c.outBpm; // the master tempo is the outgoing's: no outgoing stretch
    const double P = beatFrames(master);
    // lead is the outgoing beats before the window, w the window, post the incoming beats after
    // it, and mixIn the incoming beat at which the window starts.
    const int lead = 6, w = 6, post = 6, mixIn = 8;
    const TrackAudio out = silentTrack("out", c.outBpm, 40.0);
    // The song is long enough for mixIn + w + post plus three spare beats of its own tempo, on top
    // of the 0.3 s before its first beat.
    const TrackAudio in = songTrack("in", c.inBpm, 0.3, (mixIn + w + post + 3) * 60.0 / c.inBpm + 0.3);

    std::vector<float> mix;
    TransitionReport report = freshReport(3);
    // The outgoing plays from beat 20 and the incoming from mixIn. The 0.0 before master is the
    // offset that DisturbedTransition sets to 0.25. The return value is the incoming beat after
    // the transition.
    const int next = renderTransition(mix, out, 20, in, mixIn, lead, post,
                                      planOf(TransitionType::beatmatched, true), 0.0, master, report, c.kind);
    EXPECT_EQ(next, mixIn + w + post);
    EXPECT_EQ(report.index, 3);
    EXPECT_EQ(report.from, "out");
    EXPECT_EQ(report.to, "in");
    EXPECT_EQ(report.mode, "beatmatched");
    EXPECT_EQ(report.type, "beatmatched");
    EXPECT_EQ(report.window_beats, w);
    EXPECT_EQ(report.span_beats, lead + w + post);
    EXPECT_FALSE(report.fallback);
    // The centre rate is incoming beat frames over master beat frames. For 120 → 126 that is 21000
    // / 22050 ≈ 0.952, and for 128 → 64 it is 2.
    EXPECT_DOUBLE_EQ(report.rate_center, beatFrames(c.inBpm) / P);
    // The final rate may drift at most 0.02 from the centre; the 1e-12 absorbs rounding at the
    // bound.
    EXPECT_NEAR(report.rate_final, report.rate_center, 0.02 + 1e-12);
    EXPECT_EQ(report.jump_corrections, 0);

    // Beats 1 … w, each at most once, in order; never a beat of the post part.
    ASSERT_FALSE(report.beat_errors.empty());
    int previous = 0;
    double worstReported = 0.0;
    for (const BeatError& be : report.beat_errors)
    {
        EXPECT_GT(be.beat, previous);
        EXPECT_LE(be.beat, w);
        EXPECT_FALSE(be.jumped);
        EXPECT_NEAR(be.rate, report.rate_center, 0.02 + 1e-12);
        previous = be.beat;
        worstReported = std::max(worstReported, std::fabs(be.error_beats));
    }
    // Together with the strictly increasing beats, each at most w, this size means the reported
    // beats are exactly 1 to w.
    EXPECT_EQ(report.beat_errors.size(), static_cast<size_t>(w));
    EXPECT_DOUBLE_EQ(report.max_abs_error_beats, worstReported);

    // The window starts after the lead, which is rounded as one block. Window and post are rounded
    // together on the next line.
    const size_t windowStart = nearestFrames(lead * P);
    EXPECT_EQ(mix.size() / 2, windowStart + nearestFrames((w + post) * P));
    const KickCheck check = checkIncomingKicks(mix, windowStart, P, w + post, report);
    // Both measures are in beats against the master grid: 0.01 beat is about 221 frames at 120
    // bpm.
    EXPECT_LT(check.worstAfterFirst, c.tolerance);
    EXPECT_LT(check.worstAgreement, c.tolerance);
    RecordProperty("worst_kick_error_beats", std::to_string(check.worstAfterFirst));
    RecordProperty("worst_report_disagreement_beats", std::to_string(check.worstAgreement));
    RecordProperty("max_abs_error_beats", std::to_string(report.max_abs_error_beats));
}

// The name function yields suffixes such as 120To126RubberBand.
INSTANTIATE_TEST_SUITE_P(Render, SyncedTransition,
                         ::testing::Values(SyncCase{120, 126, kRubberBand, 0.01},
                                           SyncCase{126, 123, kRubberBand, 0.01},
                                           SyncCase{128, 64, kRubberBand, 0.01},
                                           SyncCase{120, 126, kPhaseVocoder, 0.01},
                                           // At double speed the vocoder's 2047-frame window smears
                                           // the kick's attack by up to 0.035 beat (15 ms); the
                                           // loop itself measures its beats within 0.001.
                                           SyncCase{128, 64, kPhaseVocoder, 0.04}),
                         [](const ::testing::TestParamInfo<SyncCase>& info)
                         {
                             const SyncCase& c = info.param;
                             return std::to_string(std::lround(c.outBpm)) + "To" +
                                    std::to_string(std::lround(c.inBpm)) + stretcherName(c.kind);
                         });

TEST(RenderTransition, BothTracksStretchedOntoOneGridInTheMix)
{
    // Neither track is at the master tempo: the outgoing is stretched as one block and the
    // incoming held by the sync loop. Every kick heard, lead, window and post, is on the grid.
    const double master = 122.0;
    const double P = beatFrames(master);
    const int lead = 6, w = 8, post = 6;
    // Different seeds give different songs. The outgoing at 118 bpm and the incoming at 127 bpm
    // both need stretching onto 122.
    const TrackAudio out = songTrack("out", 118.0, 0.4, 20.0, 7);
    const TrackAudio in = songTrack("in", 127.0, 0.2, 14.0, 8);

    std::vector<float> mix;
    TransitionReport report = freshReport();
    // The outgoing plays from beat 16 and the incoming from beat 4, with an 8-beat window taken
    // from the plan.
    renderTransition(mix, out, 16, in, 4, lead, post, planOf(TransitionType::beatmatched, true, w), 0.0,
                     master, report, kRubberBand);
    // Only writes a WAV file for listening; nothing is asserted on it.
    testmusic::dumpForListening("render_both_tracks_118_127_at_122.wav", mix);
    EXPECT_FALSE(report.fallback);
    ASSERT_EQ(mix.size() / 2, nearestFrames(lead * P) + nearestFrames((w + post) * P));

    const std::vector<int64_t> onsets = testmusic::detectOnsets(mix);
    double worst = 0.0;
    for (int b = 1; b < lead + w + post; ++b)
    {
        // Lead beats are at b × P from the mix start; later beats are measured from the rounded
        // end of the lead. Beat 0 at frame 0 is not checked.
        const double expected = b <= lead ? b * P : nearestFrames(lead * P) + (b - lead) * P;
        const double onset = onsetNear(onsets, expected, P);
        ASSERT_FALSE(std::isnan(onset)) << "beat " << b;
        worst = std::max(worst, std::fabs(onset - expected) / P);
    }
    EXPECT_LT(worst, 0.01);
    RecordProperty("worst_mix_kick_error_beats", std::to_string(worst));
}

class DisturbedTransition : public ::testing::TestWithParam<int>
{
};

TEST_P(DisturbedTransition, FirstBeatJumpsBackAndLaterBeatsHold)
{
    const double master = 120.0;
    const double P = beatFrames(master);
    const int lead = 4, w = 8, post = 4, mixIn = 4;
    const TrackAudio out = silentTrack("out", 120, 40.0);
    // 10 s at 126 bpm holds 21 beats, more than the 16 incoming beats the transition uses.
    const TrackAudio in = songTrack("in", 126, 0.1, 10.0);

    std::vector<float> mix;
    TransitionReport report = freshReport();
    // The offset 0.25 throws the first incoming beat off by a quarter of a beat; the test expects
    // the sync loop to correct it by one jump.
    const int next =
        renderTransition(mix, out, 0, in, mixIn, lead, post, planOf(TransitionType::echo, true, w), 0.25,
                         master, report, GetParam());
    EXPECT_EQ(next, mixIn + w + post);
    ASSERT_GE(report.beat_errors.size(), 2u);
    const BeatError& first = report.beat_errors.front();
    EXPECT_EQ(first.beat, 1);
    // The first error is reported as -0.25 beat and marked jumped; every later beat is within 0.01
    // and not jumped.
    EXPECT_NEAR(first.error_beats, -0.25, 0.01);
    EXPECT_TRUE(first.jumped);
    EXPECT_EQ(report.jump_corrections, 1);
    EXPECT_NEAR(report.max_abs_error_beats, 0.25, 0.01);
    for (size_t i = 1; i < report.beat_errors.size(); ++i)
    {
        EXPECT_LT(std::fabs(report.beat_errors[i].error_beats), 0.01)
            << "beat " << report.beat_errors[i].beat;
        EXPECT_FALSE(report.beat_errors[i].jumped);
    }

    // The echo's silent outgoing adds nothing; the incoming kicks sit on the grid.
    const size_t windowStart = nearestFrames(lead * P);
    const KickCheck check = checkIncomingKicks(mix, windowStart, P, w + post, report);
    EXPECT_LT(check.worstAfterFirst, 0.01);
    EXPECT_LT(check.worstAgreement, 0.01);
    RecordProperty("first_error_beats", std::to_string(first.error_beats));
    RecordProperty("worst_kick_error_beats", std::to_string(check.worstAfterFirst));
}

INSTANTIATE_TEST_SUITE_P(Render, DisturbedTransition, ::testing::Values(kRubberBand, kPhaseVocoder),
                         [](const ::testing::TestParamInfo<int>& info) { return stretcherName(info.param); });

// ---------------------------------------------------------------------------------------
// Unsynced transitions and the window limits

TEST(RenderTransition, PurefadeAndUnsyncedPlansFallBack)
{
    const double master = 120.0;
    const double P = beatFrames(master);
    const double S = beatFrames(126);
    const TrackAudio out = silentTrack("out", 120, 40.0);
    const TrackAudio in = songTrack("in", 126, 0.2, 12.5);
    // The mixIn of 10 plus 12 beats at 126 bpm needs about 10.5 s of song, within the 12.5 s made.
    const int lead = 6, post = 6, mixIn = 10;

    // Purefade with sync asked for, and lowend without sync: both are expected to skip the sync
    // loop and report a fallback.
    for (const TransitionPlan& plan :
         {planOf(TransitionType::purefade, true), planOf(TransitionType::lowend, false)})
    {
        std::vector<float> mix;
        TransitionReport report = freshReport(5);
        // Without sync the caller's values stay.
        report.max_abs_error_beats = 0.125;
        report.jump_corrections = 2;
        const int next =
            renderTransition(mix, out, 8, in, mixIn, lead, post, plan, 0.0, master, report, kRubberBand);
        const bool purefade = plan.type == TransitionType::purefade;
        // Neither plan sets a window, so the default of 6 beats is used.
        EXPECT_EQ(next, mixIn + 6 + post);
        // A non-purefade plan without sync still reports the mode as beatmatched, while type keeps
        // the plan's own name.
        EXPECT_EQ(report.mode, purefade ? "purefade" : "beatmatched");
        EXPECT_EQ(report.type, purefade ? "purefade" : "lowend");
        EXPECT_TRUE(report.fallback);
        EXPECT_EQ(report.rate_center, 1.0);
        EXPECT_EQ(report.rate_final, 1.0);
        EXPECT_TRUE(report.beat_errors.empty());
        EXPECT_EQ(report.max_abs_error_beats, 0.125);
        EXPECT_EQ(report.jump_corrections, 2);
        EXPECT_EQ(report.index, 5);

        // The incoming runs at its own tempo for window + post of its own beats.
        const size_t windowStart = nearestFrames(lead * P);
        // At 126 bpm S is 21000, so window plus post is 12 × 21000 = 252000 frames, unstretched.
        EXPECT_EQ(mix.size() / 2, windowStart + nearestFrames((6 + post) * S));
        const std::vector<int64_t> onsets = testmusic::detectOnsets(mix);
        for (int k = 1; k < 6 + post; ++k)
        {
            const double expected = windowStart + k * S;
            // Within one frame of the incoming's own grid: the incoming is copied, not stretched.
            EXPECT_NEAR(onsetNear(onsets, expected, S), expected, 1.0) << "beat " << k;
        }
    }
}

struct WindowCase
{
    int requested;
    int used;
};

TEST(RenderTransition, WindowLimits)
{
    const TrackAudio out = silentTrack("out", 120, 20.0);
    const TrackAudio in = constantTrack("in", 120, 30.0, 0.5f);
    const double P = beatFrames(120);
    // Pairs of requested and used window lengths: a non-positive request gives the default 6, 1 is
    // raised to 2, and anything above 16 is capped at 16.
    const std::vector<WindowCase> cases = {{0, 6}, {-3, 6},  {1, 2},   {2, 2},
                                           {3, 3}, {16, 16}, {17, 16}, {40, 16}};
    for (const WindowCase& c : cases)
    {
        std::vector<float> mix;
        TransitionReport report = freshReport();
        // The outgoing is silent and the incoming constant, so the mix shows the incoming's
        // fade-in alone.
        const int next = renderTransition(mix, out, 0, in, 3, 2, 4,
                                          planOf(TransitionType::beatmatched, false, c.requested), 0.0, 120.0,
                                          report, kRubberBand);
        EXPECT_EQ(report.window_beats, c.used) << c.requested;
        EXPECT_EQ(next, 3 + c.used + 4) << c.requested;
        EXPECT_EQ(report.span_beats, 2 + c.used + 4) << c.requested;
        // The fade-in spans the window used: half way at its middle, full level from its end.
        const size_t windowStart = nearestFrames(2 * P);
        const size_t windowFrames = nearestFrames(c.used * P);
        // The midpoint of the fade-in is sin(π/4) of the level: 0.5 × 0.7071 ≈ 0.354.
        EXPECT_NEAR(mix[2 * (windowStart + windowFrames / 2)], 0.5 * std::sin(kPi / 4), 1e-4) << c.requested;
        EXPECT_EQ(mix[2 * (windowStart + windowFrames)], 0.5f) << c.requested;
    }
}

TEST(RenderTransition, MixesAfterWhatTheBufferHolds)
{
    const TrackAudio out = constantTrack("out", 120, 20.0, 0.25f);
    const TrackAudio in = constantTrack("in", 120, 20.0, 0.5f);
    // 777 frames already hold 0.125. The transition must start right after them, not add over
    // them.
    std::vector<float> mix(777 * 2, 0.125f);
    TransitionReport report = freshReport();
    renderTransition(mix, out, 2, in, 0, 2, 2, planOf(TransitionType::purefade, false), 0.0, 120.0, report,
                     1);
    for (size_t f = 0; f < 777; ++f)
        ASSERT_EQ(mix[2 * f], 0.125f);
    // Exactly 0.25, not 0.375, so nothing was added onto the existing frames.
    EXPECT_EQ(mix[2 * 777], 0.25f); // the lead starts at full level right after
    // Two lead beats, then the default 6-beat window plus 2 post beats: 8 beats in all.
    EXPECT_EQ(mix.size() / 2, 777 + nearestFrames(2 * beatFrames(120)) + nearestFrames(8 * beatFrames(120)));
}

// ---------------------------------------------------------------------------------------
// Window effects and fades. The outgoing plays at the master tempo (a copy, no stretcher)
// and the incoming unsynced, so every sample can be predicted.

struct Layout
{
    size_t lead;
    size_t window;
};

// Lead and window are rounded separately, as the renderer's buffer layout is checked here.
Layout layoutOf(int leadBeats, int windowBeats, double bpm)
{
    return {nearestFrames(leadBeats * beatFrames(bpm)), nearestFrames(windowBeats * beatFrames(bpm))};
}

struct FadeCase
{
    TransitionType type;
    const char* outgoing; // "cos", "zero", "chop", "spin"
    bool fadeIn;
};

TEST(RenderTransition, FadesPerType)
{
    const double bpm = 120.0;
    const int leadBeats = 4, w = 8;
    const Layout l = layoutOf(leadBeats, w, bpm);
    const size_t slice = nearestFrames(beatFrames(bpm));
    // One gain per beat slice of the window. Slices past the sixth keep the last value, 0.28.
    const double chopGains[] = {1.0, 0.8, 0.65, 0.5, 0.38, 0.28};
    const std::vector<FadeCase> cases = {
        {TransitionType::beatmatched, "cos", true}, {TransitionType::purefade, "cos", true},
        {TransitionType::brake, "cos", true},       {static_cast<TransitionType>(42), "cos", true},
        {TransitionType::hardcut, "zero", false},   {TransitionType::chop, "chop", true},
        {TransitionType::spinback, "spin", true},
    };
    const TrackAudio dc = constantTrack("dc", bpm, 30.0, 0.5f);
    const TrackAudio silence = silentTrack("silence", bpm, 30.0);
    for (const FadeCase& c : cases)
    {
        SCOPED_TRACE(transitionTypeName(c.type));
        std::vector<float> outMix, inMix;
        TransitionReport r1 = freshReport(), r2 = freshReport();
        // The outgoing is heard alone (DC outgoing, silent incoming); the next call renders the
        // incoming alone.
        renderTransition(outMix, dc, 2, silence, 0, leadBeats, 2, planOf(c.type, false, w), 0.0, bpm, r1, 1);
        renderTransition(inMix, silence, 2, dc, 0, leadBeats, 2, planOf(c.type, false, w), 0.0, bpm, r2, 1);

        // Strides of 97 and 61 frames sample the lead and window sparsely, to keep the test fast.
        for (size_t f = 0; f < l.lead; f += 97)
            ASSERT_EQ(outMix[2 * f], 0.5f) << "the lead plays untouched";
        for (size_t i = 0; i < l.window; i += 61)
        {
            const double x = static_cast<double>(i) / l.window;
            double expected = 0.0;
            if (std::string(c.outgoing) == "cos")
                expected = 0.5 * static_cast<float>(std::cos(x * kPi / 2));
            else if (std::string(c.outgoing) == "chop")
                expected = 0.5 * chopGains[std::min<size_t>(i / slice, 5)];
            else if (std::string(c.outgoing) == "spin")
                expected = i < slice ? 0.5 : 0.0;
            ASSERT_NEAR(outMix[2 * (l.lead + i)], expected, 1e-6) << "outgoing window frame " << i;
            ASSERT_NEAR(outMix[2 * (l.lead + i) + 1], expected, 1e-6) << "outgoing window frame " << i;

            // Only hardcut starts the incoming at full level from the window's first frame.
            const double in = c.fadeIn ? 0.5 * static_cast<float>(std::sin(x * kPi / 2)) : 0.5;
            ASSERT_NEAR(inMix[2 * (l.lead + i)], in, 1e-6) << "incoming frame " << i;
        }
        EXPECT_EQ(inMix[2 * (l.lead + l.window)], 0.5f);
        for (size_t f = 0; f < l.lead; f += 97)
            ASSERT_EQ(inMix[2 * f], 0.0f) << "nothing of the incoming before the window";
    }
}

TEST(RenderTransition, HardcutSilencesTheWindowAndStartsTheIncomingAtFullLevel)
{
    const double bpm = 125.0;
    TrackAudio out = rampTrack("out", bpm, 30.0);
    TrackAudio in = songTrack("in", bpm, 0.0, 10.0);
    // Shifting and halving keeps every sample in [-0.25, 0.75], so a silent window would show up
    // as a mismatch.
    std::vector<float> shifted = in.samples.toVector();
    for (float& s : shifted)
        s = s * 0.5f + 0.25f; // no zero at the window start
    in.samples = std::move(shifted);
    std::vector<float> mix;
    TransitionReport report = freshReport();
    renderTransition(mix, out, 10, in, 4, 6, 6, planOf(TransitionType::hardcut, false), 0.0, bpm, report, 1);

    const Layout l = layoutOf(6, 6, bpm);
    // The outgoing starts at beat 10 and the incoming at beat 4. Both tracks have their first beat
    // at 0 s, so those are whole-beat frame offsets.
    const long long outFirst = std::llround(10 * beatFrames(bpm));
    const long long inFirst = std::llround(4 * beatFrames(bpm));
    // The lead is a sample-exact copy of the outgoing.
    for (size_t f = 0; f < l.lead; ++f)
        ASSERT_EQ(mix[2 * f], out.samples[2 * (outFirst + f)]);
    // The window is the incoming alone, sample for sample, so the outgoing adds nothing there.
    for (size_t i = 0; i < l.window; ++i)
        ASSERT_EQ(mix[2 * (l.lead + i)], in.samples[2 * (inFirst + i)]) << i;
}

TEST(RenderTransition, EchoRepeatsIntoItsTail)
{
    const double bpm = 120.0;
    const double P = beatFrames(bpm);
    const int leadBeats = 2, w = 6;
    const Layout l = layoutOf(leadBeats, w, bpm);
    // The echo delay is 0.75 beat: 16537.5 frames, rounded up to 16538.
    const size_t D = nearestFrames(0.75 * P);
    // The tail is 2 beats, 44100 frames.
    const size_t tail = nearestFrames(2 * P);

    // One click near the end of the window, nothing else.
    TrackAudio out = silentTrack("out", bpm, 30.0);
    const long long outFirst = std::llround(4 * P);
    // The click sits 10 frames before the window's end in mix coordinates. In the outgoing it sits
    // at outFirst + click, because the lead starts at outFirst.
    const size_t click = l.lead + l.window - 10;
    std::vector<float> clicked = out.samples.toVector();
    clicked[2 * (outFirst + click)] = 1.0f;
    out.samples = std::move(clicked);
    const TrackAudio in = silentTrack("in", bpm, 30.0);

    std::vector<float> mix;
    TransitionReport report = freshReport();
    // A post part of 0 beats: window + tail reaches beyond the incoming, and the buffer
    // grows to the outgoing's end.
    renderTransition(mix, out, 4, in, 0, leadBeats, 0, planOf(TransitionType::echo, false, w), 0.0, bpm,
                     report, 1);
    ASSERT_EQ(mix.size() / 2, l.lead + l.window + tail);

    // The dry click is scaled by the cosine fade-out at its position in the window.
    const float dry = static_cast<float>(std::cos(static_cast<double>(l.window - 10) / l.window * kPi / 2));
    EXPECT_FLOAT_EQ(mix[2 * click], dry);
    // The repeats land in the tail, which is not faded: mix, mix × feedback.
    EXPECT_FLOAT_EQ(mix[2 * (click + D)], 0.5f);
    // These imply a wet level of 0.5 and a feedback of 0.4, so the second repeat is 0.2.
    EXPECT_FLOAT_EQ(mix[2 * (click + 2 * D)], 0.5f * 0.4f);
    double elsewhere = 0.0;
    // Every frame except the click and its two repeats must be exactly zero.
    for (size_t f = 0; f < mix.size() / 2; ++f)
        if (f != click && f != click + D && f != click + 2 * D)
            elsewhere = std::max(elsewhere, static_cast<double>(std::fabs(mix[2 * f])));
    EXPECT_EQ(elsewhere, 0.0);

    // With a longer post part the incoming decides the length.
    std::vector<float> longer;
    TransitionReport r2 = freshReport();
    renderTransition(longer, out, 4, in, 0, leadBeats, 6, planOf(TransitionType::echo, false, w), 0.0, bpm,
                     r2, 1);
    // With 6 post beats the incoming outlasts the echo tail, so the length is lead + (w + 6)
    // beats.
    EXPECT_EQ(longer.size() / 2, l.lead + nearestFrames((w + 6) * P));
}

TEST(RenderTransition, LowEndSweepsBothTracks)
{
    const double bpm = 120.0;
    const int leadBeats = 4, w = 8;
    const Layout l = layoutOf(leadBeats, w, bpm);
    const size_t beat = nearestFrames(beatFrames(bpm));
    // Equal amplitudes, so the high-to-low ratio starts at 1 before any filtering.
    const TrackAudio tones = toneTrack("tones", bpm, 30.0, {{60.0, 0.3}, {5000.0, 0.3}});
    const TrackAudio silence = silentTrack("silence", bpm, 30.0);

    // Outgoing: the low-pass falls from 18 kHz to 120 Hz; the band ratio is untouched by
    // the fade, which scales both bands alike.
    std::vector<float> outMix;
    TransitionReport r1 = freshReport();
    renderTransition(outMix, tones, 0, silence, 0, leadBeats, 2, planOf(TransitionType::lowend, false, w),
                     0.0, bpm, r1, 1);
    // Both tones cover whole cycles in half a beat, so each amplitude is read without leakage.
    const auto ratio = [&](const std::vector<float>& mix, size_t from)
    { return toneAmplitude(mix, from, beat / 2, 5000.0) / toneAmplitude(mix, from, beat / 2, 60.0); };
    // Measured in the second beat of the lead, which has no filtering.
    const double leadRatio = ratio(outMix, beat);
    const double startRatio = ratio(outMix, l.lead);
    // The last half beat of the window, where the cutoff is lowest.
    const double endRatio = ratio(outMix, l.lead + l.window - beat / 2);
    EXPECT_NEAR(leadRatio, 1.0, 0.01);
    EXPECT_NEAR(startRatio, 1.0, 0.05);
    EXPECT_LT(endRatio, 0.01); // 5 kHz is gone (below -40 dB against 60 Hz) by the window's end
    RecordProperty("outgoing_high_to_low_at_window_end", std::to_string(endRatio));

    // Incoming: the high-pass falls from 300 Hz to 20 Hz, letting the low band in.
    std::vector<float> inMix;
    TransitionReport r2 = freshReport();
    renderTransition(inMix, silence, 0, tones, 0, leadBeats, 2, planOf(TransitionType::lowend, false, w), 0.0,
                     bpm, r2, 1);
    // The inverse ratio reads the low band against the high one.
    const double lowAtStart = 1.0 / ratio(inMix, l.lead + beat / 2);
    const double lowAtEnd = 1.0 / ratio(inMix, l.lead + l.window - beat / 2);
    const double lowAfter = 1.0 / ratio(inMix, l.lead + l.window + beat / 2);
    EXPECT_LT(lowAtStart, 0.2);
    EXPECT_GT(lowAtEnd, 0.8);
    EXPECT_NEAR(lowAfter, 1.0, 0.01); // the high-pass only covers the window
    RecordProperty("incoming_low_to_high_at_window_start", std::to_string(lowAtStart));
}

TEST(RenderTransition, LowEndBandEnergyOfASong)
{
    const double bpm = 124.0;
    const int leadBeats = 4, w = 8;
    const Layout l = layoutOf(leadBeats, w, bpm);
    const int64_t beat = static_cast<int64_t>(nearestFrames(beatFrames(bpm)));
    const TrackAudio song = songTrack("song", bpm, 0.0, 12.0, 3);
    const TrackAudio silence = silentTrack("silence", bpm, 12.0);
    const auto share = [&](const std::vector<float>& mix, int64_t from)
    { return testmusic::bandEnergy(mix, 2, from, from + beat).share(); };

    std::vector<float> outMix, inMix;
    TransitionReport r1 = freshReport(), r2 = freshReport();
    renderTransition(outMix, song, 8, silence, 0, leadBeats, 4, planOf(TransitionType::lowend, false, w), 0.0,
                     bpm, r1, 1);
    // Both the outgoing and the incoming play from beat 8 of the same song; the other track is
    // silent.
    renderTransition(inMix, silence, 8, song, 8, leadBeats, 4, planOf(TransitionType::lowend, false, w), 0.0,
                     bpm, r2, 1);
    const int64_t L = static_cast<int64_t>(l.lead), Wf = static_cast<int64_t>(l.window);
    // Outgoing: in the last beat of the window (cutoff 220 Hz down to 120 Hz) the band
    // below 150 Hz is nearly all that is left.
    const double outLead = share(outMix, L - beat), outEnd = share(outMix, L + Wf - beat);
    EXPECT_LT(outLead, 0.6);
    EXPECT_GT(outEnd, 0.85);
    // Incoming: its low band is held back at the window start and let in by its end.
    const double inStart = share(inMix, L), inEnd = share(inMix, L + Wf - beat),
                 inAfter = share(inMix, L + Wf);
    // Compared with the first beat after the window, where the incoming plays unfiltered.
    EXPECT_LT(inStart, 0.1 * inAfter);
    EXPECT_GT(inEnd, 0.6 * inAfter);
    RecordProperty("low_share_out_lead_end", std::to_string(outLead) + " " + std::to_string(outEnd));
    RecordProperty("low_share_in_start_end_after",
                   std::to_string(inStart) + " " + std::to_string(inEnd) + " " + std::to_string(inAfter));
}

TEST(RenderTransition, ChopRepeatsTheLastBeatWithFallingGains)
{
    const double bpm = 120.0;
    const int leadBeats = 3, w = 8;
    const Layout l = layoutOf(leadBeats, w, bpm);
    const size_t m = nearestFrames(beatFrames(bpm));
    const TrackAudio out = rampTrack("out", bpm, 30.0);
    const TrackAudio silence = silentTrack("silence", bpm, 30.0);
    // One gain per window beat; after the sixth beat the gain stays at 0.28.
    const double gains[] = {1.0, 0.8, 0.65, 0.5, 0.38, 0.28, 0.28, 0.28};

    std::vector<float> mix;
    TransitionReport report = freshReport();
    renderTransition(mix, out, 5, silence, 0, leadBeats, 2, planOf(TransitionType::chop, false, w), 0.0, bpm,
                     report, 1);
    const long long outFirst = std::llround(5 * beatFrames(bpm));
    for (size_t i = 0; i < l.window; ++i)
    {
        // Window frame i repeats the lead's last beat, i mod m frames into it. With m = 22050,
        // frame 30000 reads 7950 frames into that beat with gain 0.8.
        const size_t src = outFirst + l.lead - m + i % m;
        ASSERT_NEAR(mix[2 * (l.lead + i)], out.samples[2 * src] * gains[i / m], 1e-7) << i;
        ASSERT_NEAR(mix[2 * (l.lead + i) + 1], out.samples[2 * src + 1] * gains[i / m], 1e-7) << i;
    }

    // No lead (a mix-now): nothing to repeat, the outgoing window is silent.
    std::vector<float> noLead;
    TransitionReport r2 = freshReport();
    // A lead of 0 beats means there is nothing to repeat.
    renderTransition(noLead, out, 5, silence, 0, 0, 2, planOf(TransitionType::chop, false, w), 0.0, bpm, r2,
                     1);
    EXPECT_EQ(*std::max_element(noLead.begin(), noLead.end()), 0.0f);
    EXPECT_EQ(*std::min_element(noLead.begin(), noLead.end()), 0.0f);
}

TEST(RenderTransition, SpinbackPlaysTheLeadBackwardsSpeedingUp)
{
    const double bpm = 120.0;
    const int leadBeats = 4, w = 6;
    const Layout l = layoutOf(leadBeats, w, bpm);
    const size_t N = nearestFrames(beatFrames(bpm));
    const TrackAudio out = rampTrack("out", bpm, 30.0);
    const TrackAudio silence = silentTrack("silence", bpm, 30.0);

    std::vector<float> mix;
    TransitionReport report = freshReport();
    renderTransition(mix, out, 2, silence, 0, leadBeats, 2, planOf(TransitionType::spinback, false, w), 0.0,
                     bpm, report, 1);
    // Window frame i reads the lead backwards from its last frame at position
    // p(i) = sum of the rates before it = i + i (i - 1) / N; the ramp makes that readable.
    const double lastLeadFrame = std::llround(2 * beatFrames(bpm)) + static_cast<double>(l.lead) - 1;
    // The read rate at frame j is 1 + 2j / N, rising from 1 to about 3 over the spin beat; summing
    // it gives p(i).
    for (size_t i = 0; i < N; i += 101)
    {
        const double p = i + static_cast<double>(i) * (i - 1.0) / N;
        ASSERT_NEAR(mix[2 * (l.lead + i)], (lastLeadFrame - p) * 1e-6, 2e-7) << i;
    }
    // About two beats of the lead are used up by the end of the spin beat.
    const double consumed = lastLeadFrame - mix[2 * (l.lead + N - 1)] / 1e-6;
    // p(N) = N + (N - 1) ≈ 2N, hence about two beats.
    EXPECT_NEAR(consumed / N, 2.0, 0.01);
    // After the spin beat, the rest of the window is silent.
    for (size_t i = N; i < l.window; ++i)
        ASSERT_EQ(mix[2 * (l.lead + i)], 0.0f);

    // No lead: the whole window is silent.
    std::vector<float> noLead;
    TransitionReport r2 = freshReport();
    renderTransition(noLead, out, 2, silence, 0, 0, 2, planOf(TransitionType::spinback, false, w), 0.0, bpm,
                     r2, 1);
    EXPECT_EQ(*std::max_element(noLead.begin(), noLead.end()), 0.0f);
    EXPECT_EQ(*std::min_element(noLead.begin(), noLead.end()), 0.0f);
}

TEST(RenderTransition, BrakeSlowsTheWindowDown)
{
    const double bpm = 120.0;
    const int leadBeats = 2, w = 8;
    const Layout l = layoutOf(leadBeats, w, bpm);
    const TrackAudio out = rampTrack("out", bpm, 30.0);
    const TrackAudio silence = silentTrack("silence", bpm, 30.0);

    std::vector<float> mix;
    TransitionReport report = freshReport();
    renderTransition(mix, out, 3, silence, 0, leadBeats, 2, planOf(TransitionType::brake, false, w), 0.0, bpm,
                     report, 1);
    // Window frame i reads the window at q(i) = i - 0.95 i (i - 1) / (2 Wf), then fades out.
    const double windowFirst = std::llround(3 * beatFrames(bpm)) + static_cast<double>(l.lead);
    const double Wf = static_cast<double>(l.window);
    for (size_t i = 0; i < l.window; i += 211)
    {
        // The rate at frame j is 1 - 0.95 j / Wf, falling from 1 to 0.05 across the window;
        // summing it gives q(i).
        const double q = i - 0.95 * i * (i - 1.0) / (2 * Wf);
        const double fade = static_cast<float>(std::cos(i / Wf * kPi / 2));
        ASSERT_NEAR(mix[2 * (l.lead + i)], (windowFirst + q) * 1e-6 * fade, 3e-7) << i;
    }
    // The speed at the end is about 0.05 of normal.
    const size_t end = l.lead + l.window - 1000;
    // Dividing out the fade turns each sample back into a source position. The difference of two
    // neighbouring positions, over 1e-6, is the rate there.
    const double speed = (mix[2 * (end + 1)] / std::cos((end + 1 - l.lead) / Wf * kPi / 2) -
                          mix[2 * end] / std::cos((end - l.lead) / Wf * kPi / 2)) /
                         1e-6;
    // 1000 frames before the end, the rate is 1 - 0.95 (Wf - 1000) / Wf. With Wf = 176400 that is
    // 0.05 + 0.95 × 1000 / Wf ≈ 0.055.
    EXPECT_NEAR(speed, 0.05 + 0.95 * 1000 / Wf, 0.02);
}

// ---------------------------------------------------------------------------------------
// Tracks without a usable tempo, and no master tempo

TEST(RenderTransition, TrackWithoutTempoPlaysWholeAndUnstretched)
{
    const double master = 120.0;
    const double P = beatFrames(master);
    const size_t windowFrames = nearestFrames(6 * P);
    // A bpm of 0 makes the track untimed.
    TrackAudio untimed = rampTrack("untimed", 0.0, 12.0);
    untimed.firstBeatSec = 0.5;
    // The first beat at 0.5 s is frame 22050.
    const size_t untimedFirst = nearestFrames(0.5 * kSr);
    const TrackAudio timed = constantTrack("timed", 126.0, 30.0, 0.25f);

    // Incoming without a tempo: the whole track from its first beat, at full length.
    {
        std::vector<float> mix;
        TransitionReport report = freshReport();
        const int next =
            renderTransition(mix, timed, 4, untimed, 3, 6, 6, planOf(TransitionType::beatmatched, true), 0.0,
                             master, report, kRubberBand);
        EXPECT_EQ(next, 3 + 6 + 6);
        EXPECT_TRUE(report.fallback);
        EXPECT_TRUE(report.beat_errors.empty());
        const size_t lead = nearestFrames(6 * P);
        // After the lead comes the whole untimed track from its first beat: 529200 - 22050 frames.
        ASSERT_EQ(mix.size() / 2, lead + untimed.frames() - untimedFirst);
        // Past the window it is the track itself.
        for (size_t f = lead + windowFrames; f < mix.size() / 2; f += 1013)
            ASSERT_EQ(mix[2 * f], untimed.samples[2 * (untimedFirst + f - lead)]);
    }
    // Outgoing without a tempo from beat 0 (the first track of a mix): the whole track, the
    // window over its last frames, the incoming entering there.
    {
        std::vector<float> mix;
        TransitionReport report = freshReport();
        const int next =
            renderTransition(mix, untimed, 0, timed, 2, 6, 6, planOf(TransitionType::purefade, false), 0.0,
                             master, report, kRubberBand);
        EXPECT_EQ(next, 2 + 6 + 6);
        const size_t audible = untimed.frames() - untimedFirst;
        // The lead is the audible part minus the last 6 master beats: 507150 - 132300 = 374850
        // frames.
        const size_t lead = audible - windowFrames;
        // The incoming lasts window plus post, 12 of its own beats at 126 bpm.
        ASSERT_EQ(mix.size() / 2, lead + nearestFrames(12 * beatFrames(126)));
        for (size_t f = 0; f < lead; f += 997)
            ASSERT_EQ(mix[2 * f], untimed.samples[2 * (untimedFirst + f)]);
        // By the window's end the incoming's fade-in has reached its full 0.25.
        EXPECT_NEAR(mix[2 * (lead + windowFrames)], 0.25f, 1e-7);
    }
    // Outgoing without a tempo from a later beat: it came in as an incoming and was heard
    // to its end; the incoming starts at once.
    {
        std::vector<float> mix;
        TransitionReport report = freshReport();
        renderTransition(mix, untimed, 15, timed, 2, 6, 6, planOf(TransitionType::purefade, false), 0.0,
                         master, report, kRubberBand);
        // There is no lead at all: the mix holds only the incoming's 12 beats.
        ASSERT_EQ(mix.size() / 2, nearestFrames(12 * beatFrames(126)));
        EXPECT_EQ(mix[0], 0.0f); // the fade-in starts from silence
        EXPECT_NEAR(mix[2 * windowFrames], 0.25f, 1e-7);
    }
}

TEST(RenderTransition, NoMasterTempoPlaysTracksAtTheirOwnTempo)
{
    const TrackAudio out = rampTrack("out", 120.0, 30.0);
    const TrackAudio in = songTrack("in", 126.0, 0.0, 8.0);
    const double S = beatFrames(120);
    // Zero, negative and NaN master tempos each count as no master.
    for (double master : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()})
    {
        std::vector<float> legMix, copied;
        // Without a master, renderLeg must equal a plain copy at the track's own tempo.
        EXPECT_EQ(renderLeg(legMix, out, 2, 8, master, 0, kRubberBand),
                  renderBeats(copied, out, 2, 8, 0, {}));
        EXPECT_EQ(legMix, copied);

        std::vector<float> mix;
        TransitionReport report = freshReport();
        const int next = renderTransition(mix, out, 4, in, 0, 6, 6, planOf(TransitionType::beatmatched, true),
                                          0.0, master, report, kRubberBand);
        EXPECT_EQ(next, 12);
        EXPECT_TRUE(report.fallback);
        // The outgoing's own beats measure the transition.
        const size_t lead = nearestFrames(6 * S);
        // The lead is the outgoing copied from its beat 4 at its own 120 bpm.
        for (size_t f = 0; f < lead; f += 501)
            ASSERT_EQ(mix[2 * f], out.samples[2 * (nearestFrames(4 * S) + f)]);
        EXPECT_EQ(mix.size() / 2, lead + nearestFrames(12 * beatFrames(126)));
    }
}

TEST(RenderTransition, UnusableTempoTable)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // All of these are expected to be rejected. The range accepts both 10 and 1000, while 9.99 and
    // 1000.01 just outside are rejected.
    const std::vector<double> tempos = {0.0, -120.0, nan, inf, 0.5, 9.99, 1000.01, 1e6, 1e-300};
    EXPECT_TRUE(isUsableTempo(10.0));
    EXPECT_TRUE(isUsableTempo(1000.0));
    const TrackAudio good = songTrack("good", 124.0, 0.0, 8.0);
    for (double bpm : tempos)
    {
        SCOPED_TRACE(bpm);
        // The cached song each time; only its tempo is overwritten.
        TrackAudio bad = songTrack("bad", 120.0, 0.0, 5.0); // the same song each time
        bad.bpm = bpm;
        std::vector<float> mix;
        // With an unusable tempo, neither call writes anything or returns frames.
        EXPECT_EQ(renderBeats(mix, bad, 0, 16, 0, {}), 0u);
        EXPECT_EQ(renderLeg(mix, bad, 0, 16, 124.0, 0, kRubberBand), 0u);
        EXPECT_TRUE(mix.empty());

        for (TransitionType type : {TransitionType::beatmatched, TransitionType::lowend, TransitionType::echo,
                                    TransitionType::chop, TransitionType::spinback, TransitionType::brake,
                                    TransitionType::hardcut, TransitionType::purefade})
        {
            // The master is either a valid 124 or the same unusable value as the track.
            for (double master : {124.0, bpm})
            {
                std::vector<float> a, b;
                TransitionReport ra = freshReport(), rb = freshReport();
                // next is always 1 + 6 + 6, whichever track is bad and whatever the type.
                EXPECT_EQ(renderTransition(a, bad, 0, good, 1, 6, 6, planOf(type, true), 0.0, master, ra, 1),
                          13);
                EXPECT_EQ(renderTransition(b, good, 2, bad, 1, 6, 6, planOf(type, true), 0.25, master, rb, 1),
                          13);
                EXPECT_TRUE(ra.fallback);
                EXPECT_TRUE(rb.fallback);
                // Every sample must be finite, even with NaN or infinite tempos.
                for (float s : a)
                    ASSERT_TRUE(std::isfinite(s));
                for (float s : b)
                    ASSERT_TRUE(std::isfinite(s));
            }
        }
    }
}
} // namespace
