// Where one stretched piece of a track meets the next — consecutive legs, the chunks of one
// leg, a transition's incoming and the leg after it — the output must run on as if it were
// one piece: test tones through every kind of join, at ratios both sides of unity, with both
// stretchers. A join passes when no sample-to-sample step over it stands out of the 100 ms
// around it and its level neither dips nor bumps.

#include "sarvel/mix_player.h"
#include "sarvel/render.h"
#include "sarvel/track_analysis.h"
#include "testmusic/song.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace sarvel;

namespace
{
constexpr double kSr = 44100.0;
constexpr double kPi = 3.14159265358979323846;
constexpr int kRubberBand = 1;
constexpr int kPhaseVocoder = 0;
constexpr double kToneBpm = 120.0;
constexpr long kAround = 2205; // half of the 100 ms a join is measured against

enum class Signal
{
    twoSines, // 220 Hz + 331 Hz, peak 0.5
    sweep,    // one sine gliding from 110 Hz to 1760 Hz over the track, peak 0.5
};

// A tone track on a 120 BPM grid from frame 0.
TrackAudio toneTrack(Signal signal, double seconds)
{
    TrackAudio track;
    track.name = signal == Signal::twoSines ? "two sines" : "sweep";
    track.bpm = kToneBpm;
    track.firstBeatSec = 0.0;
    const size_t frames = static_cast<size_t>(seconds * kSr);
    std::vector<float> samples(2 * frames);
    double phase = 0.0;
    for (size_t f = 0; f < frames; ++f)
    {
        double v;
        if (signal == Signal::twoSines)
        {
            v = 0.25 * std::sin(2 * kPi * 220.0 * f / kSr) + 0.25 * std::sin(2 * kPi * 331.0 * f / kSr);
        }
        else
        {
            phase += 2 * kPi * 110.0 * std::pow(16.0, static_cast<double>(f) / frames) / kSr;
            v = 0.5 * std::sin(phase);
        }
        samples[2 * f] = samples[2 * f + 1] = static_cast<float>(v);
    }
    track.samples = std::move(samples);
    return track;
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const double at = p * static_cast<double>(values.size() - 1);
    const size_t below = static_cast<size_t>(at);
    if (below + 1 >= values.size())
        return values.back();
    const double part = at - static_cast<double>(below);
    return values[below] * (1.0 - part) + values[below + 1] * part;
}

double step(const std::vector<float>& mix, long frame, int channel)
{
    return std::fabs(static_cast<double>(mix[2 * frame + channel]) - mix[2 * (frame - 1) + channel]);
}

double rms(const std::vector<float>& mix, long from, long to)
{
    double sum = 0.0;
    for (long i = 2 * from; i < 2 * to; ++i)
        sum += static_cast<double>(mix[i]) * mix[i];
    return std::sqrt(sum / static_cast<double>(2 * (to - from)));
}

// The level over 50 ms, Hann-weighted so that where a window starts on a tone's beating does
// not move it.
double level(const std::vector<float>& mix, long from)
{
    const long n = 2 * kAround;
    double sum = 0.0, weights = 0.0;
    for (long i = 0; i < n; ++i)
    {
        const double w = 0.5 - 0.5 * std::cos(2 * kPi * (i + 0.5) / n);
        for (int c = 0; c < 2; ++c)
            sum += w * mix[2 * (from + i) + c] * mix[2 * (from + i) + c];
        weights += 2 * w;
    }
    return std::sqrt(sum / weights);
}

struct JoinMeasure
{
    double stepRatio = 0.0; // largest step over the join / 99.9th percentile of the 100 ms around
    double levelDb = 0.0;   // largest level change of a 50 ms window over the join, dB
};

// The join at `frame`: the new piece starts there, and the frames just before it are where
// the pieces hand over.
JoinMeasure measureJoin(const std::vector<float>& mix, long frame)
{
    JoinMeasure m;
    const long handover = static_cast<long>(pieceJoinFrames) + 8;
    for (int c = 0; c < 2; ++c)
    {
        std::vector<double> around;
        for (long i = frame - kAround; i < frame + kAround; ++i)
            around.push_back(step(mix, i, c));
        const double usual = percentile(around, 0.999);
        double largest = 0.0;
        for (long i = frame - handover; i <= frame + 8; ++i)
            largest = std::max(largest, step(mix, i, c));
        m.stepRatio = std::max(m.stepRatio, largest / usual);
    }
    const double reference = rms(mix, frame - kAround, frame + kAround);
    for (long from = frame - 2 * kAround + 8; from <= frame - handover; from += 32)
        m.levelDb = std::max(m.levelDb, std::fabs(20.0 * std::log10(level(mix, from) / reference)));
    return m;
}

// A seamless join may still hold the 100 ms's largest steps (a steady tone's peak slopes are all
// alike), so it may reach a hair over the 99.9th percentile; a click is several times it.
constexpr double kStepAllowance = 1.05;
constexpr double kLevelAllowanceDb = 0.5;

void expectSeamless(const std::vector<float>& mix, long frame, const std::string& where)
{
    ASSERT_GE(frame, 2 * kAround + 1) << where;
    ASSERT_LE(static_cast<size_t>(frame + kAround), mix.size() / 2) << where;
    const JoinMeasure m = measureJoin(mix, frame);
    EXPECT_LE(m.stepRatio, kStepAllowance) << where << " at frame " << frame;
    EXPECT_LE(m.levelDb, kLevelAllowanceDb) << where << " at frame " << frame;
    ::testing::Test::RecordProperty(where + "_step_ratio", std::to_string(m.stepRatio));
    ::testing::Test::RecordProperty(where + "_level_db", std::to_string(m.levelDb));
}

struct SeamCase
{
    Signal signal;
    double ratio; // source frames per output frame: master tempo / track tempo
    int kind;
};

std::ostream& operator<<(std::ostream& os, const SeamCase& c)
{
    return os << (c.signal == Signal::twoSines ? "two sines" : "sweep") << " ratio " << c.ratio << " kind "
              << c.kind;
}

std::string caseName(const ::testing::TestParamInfo<SeamCase>& info)
{
    const SeamCase& c = info.param;
    return std::string(c.signal == Signal::twoSines ? "TwoSines" : "Sweep") + "Ratio" +
           std::to_string(static_cast<int>(std::lround(c.ratio * 100))) +
           (c.kind == kRubberBand ? "RubberBand" : "PhaseVocoder");
}

std::vector<SeamCase> allCases()
{
    std::vector<SeamCase> cases;
    for (Signal signal : {Signal::twoSines, Signal::sweep})
        for (double ratio : {0.9, 0.98, 1.05, 1.2})
            for (int kind : {kRubberBand, kPhaseVocoder})
                cases.push_back({signal, ratio, kind});
    return cases;
}

class Seams : public ::testing::TestWithParam<SeamCase>
{
  protected:
    double master() const { return kToneBpm * GetParam().ratio; }
    double beat() const { return kSr * 60.0 / master(); }
};

TEST_P(Seams, ConsecutiveLegsRunOnAsOne)
{
    const SeamCase& c = GetParam();
    const TrackAudio track = toneTrack(c.signal, 40.0);
    std::vector<float> mix;
    std::vector<long> joins;
    for (int leg = 0; leg < 3; ++leg)
    {
        if (leg > 0)
            joins.push_back(static_cast<long>(mix.size() / 2));
        renderLeg(mix, track, 2 + 16 * leg, 16, master(), mix.size() / 2, c.kind,
                  leg > 0 ? PieceJoin::continues : PieceJoin::fresh);
    }
    for (long join : joins)
        expectSeamless(mix, join, "leg");
}

TEST_P(Seams, ChunksOfOneLegRunOnAsOne)
{
    const SeamCase& c = GetParam();
    const TrackAudio track = toneTrack(c.signal, 30.0);
    std::vector<float> mix;
    const size_t written = renderLeg(mix, track, 2, 32, master(), 0, c.kind);
    const size_t firstChunk = static_cast<size_t>(std::llround(16 * beat()));
    ASSERT_EQ(written, firstChunk + static_cast<size_t>(std::llround(16 * beat())));
    expectSeamless(mix, static_cast<long>(firstChunk), "chunk");
}

TEST_P(Seams, IncomingRunsOnIntoItsNextLeg)
{
    const SeamCase& c = GetParam();
    TrackAudio out = toneTrack(c.signal, 20.0);
    out.name = "silent outgoing";
    out.bpm = master(); // played unstretched; silent so that only the incoming is heard
    out.samples.assign(out.samples.size(), 0.0f);
    const TrackAudio in = toneTrack(c.signal, 30.0);
    for (bool sync : {true, false})
    {
        TransitionPlan plan;
        plan.type = sync ? TransitionType::beatmatched : TransitionType::purefade;
        plan.sync = sync;
        TransitionReport report;
        std::vector<float> mix;
        const int next = renderTransition(mix, out, 0, in, 4, 6, 6, plan, 0.0, master(), report, c.kind);
        const long join = static_cast<long>(mix.size() / 2);
        renderLeg(mix, in, next, 16, master(), mix.size() / 2, c.kind, PieceJoin::continues);
        expectSeamless(mix, join, sync ? "synced_incoming" : "unsynced_incoming");
    }
}

TEST_P(Seams, LegRunsOnIntoTheTransitionsLead)
{
    const SeamCase& c = GetParam();
    const TrackAudio out = toneTrack(c.signal, 30.0);
    TrackAudio in = toneTrack(c.signal, 20.0);
    in.name = "silent incoming";
    in.samples.assign(in.samples.size(), 0.0f);
    std::vector<float> mix;
    renderLeg(mix, out, 2, 16, master(), 0, c.kind);
    const long join = static_cast<long>(mix.size() / 2);
    TransitionPlan plan;
    TransitionReport report;
    renderTransition(mix, out, 18, in, 0, 6, 6, plan, 0.0, master(), report, c.kind, PieceJoin::continues);
    expectSeamless(mix, join, "lead");
}

INSTANTIATE_TEST_SUITE_P(Render, Seams, ::testing::ValuesIn(allCases()), caseName);

// ---------------------------------------------------------------------------------------
// The player joins its pieces itself.

TrackAnalysis measuredAnalysis(const std::string& name, double bpm, int mixOutBeat)
{
    TrackAnalysis analysis;
    analysis.path = name;
    analysis.title = name;
    analysis.artist = name;
    analysis.has_bpm = true;
    analysis.bpm = bpm;
    analysis.analyser_version = 2;
    analysis.mix_out_beat = mixOutBeat;
    return analysis;
}

// A silent first track sets the master tempo; the tone comes in by a transition, plays on in
// legs and goes out by a transition into another silent track.
TEST_P(Seams, PlayerJoinsEveryPieceOfAStretchedTrack)
{
    const SeamCase& c = GetParam();
    MixConfig config;
    config.stretcherKind = c.kind;
    MixPlayer player(config);
    TrackAudio first = toneTrack(c.signal, 16 * 60.0 / master());
    first.name = "first";
    first.bpm = master();
    first.samples.assign(first.samples.size(), 0.0f);
    TrackAudio last = first;
    last.name = "last";
    player.addTrack(std::move(first), measuredAnalysis("first", master(), 12), 0);
    player.addTrack(toneTrack(c.signal, 60 * 60.0 / kToneBpm), measuredAnalysis("tone", kToneBpm, 54), 0);
    player.addTrack(std::move(last), measuredAnalysis("last", master(), 0), 0);
    player.setQueue({0, 1, 2});
    player.start();

    std::vector<float> mix;
    std::vector<float> out(4096 * 2);
    std::set<uint64_t> joins; // where a piece of the tone starts after another one of it
    for (;;)
    {
        const size_t n = player.pullFrames(out.data(), 4096);
        mix.insert(mix.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(2 * n));
        for (const Leg& leg : player.legs)
            if (leg.queuePos == 1)
                joins.insert(leg.startFrame);
        if (n < 4096)
            break;
    }
    // Into the tone's first leg, two more legs, and into the last transition's lead.
    ASSERT_GE(joins.size(), 4u);
    for (uint64_t join : joins)
        expectSeamless(mix, static_cast<long>(join), "player");
}

// ---------------------------------------------------------------------------------------

// The same song list mixed twice comes out the same, sample for sample.
TEST(SeamDeterminism, SameListMixesToTheSameSamples)
{
    const double tempos[] = {124.0, 118.0, 130.0};
    std::vector<std::vector<float>> songs;
    for (int i = 0; i < 3; ++i)
    {
        testmusic::SongParams params;
        params.bpm = tempos[i];
        params.firstBeatSec = 0.3;
        params.lengthBeats = 56;
        params.seed = static_cast<uint64_t>(i) + 1;
        songs.push_back(testmusic::synthesiseSong(params).samples);
    }
    const auto mixOnce = [&](int kind)
    {
        MixConfig config;
        config.stretcherKind = kind;
        MixPlayer player(config);
        for (int i = 0; i < 3; ++i)
        {
            const std::string name = "song " + std::to_string(i);
            TrackAudio audio;
            audio.name = name;
            audio.bpm = tempos[i];
            audio.firstBeatSec = 0.3;
            audio.samples = std::vector<float>(songs[static_cast<size_t>(i)]);
            player.addTrack(std::move(audio), measuredAnalysis(name, tempos[i], 40), 4);
        }
        player.setQueue({0, 1, 2});
        player.start();
        std::vector<float> mix;
        std::vector<float> out(4096 * 2);
        for (size_t n = 4096; n == 4096;)
        {
            n = player.pullFrames(out.data(), 4096);
            mix.insert(mix.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(2 * n));
        }
        EXPECT_EQ(player.reports.size(), 2u);
        return mix;
    };
    for (int kind : {kRubberBand, kPhaseVocoder})
    {
        const std::vector<float> once = mixOnce(kind);
        ASSERT_GT(once.size(), 2u * 44100u * 30u);
        EXPECT_TRUE(once == mixOnce(kind)) << "kind " << kind;
    }
}
} // namespace
