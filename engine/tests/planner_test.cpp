/*
 * Checks the transition planner, the tempo sync test, the type names, the section lookups and the
 * next-track ranking against small TrackAnalysis records built by value-returning helpers. A table
 * of PlanCase rows drives chooseTransition through a parameterised suite with a fixed 0.1 tempo
 * tolerance. Each row checks the chosen type, sync flag and window, and that the effect settings
 * keep their TransitionPlan defaults. The rank tests pass pointers to candidates into
 * rankNextTracks and read paths, part scores and penalties back through them. Ranked entries point
 * at the caller's records (ranked[0].analysis == &c), so the candidates must outlive the result.
 */
#include "sarvel/planner.h"
#include "sarvel/track_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace sarvel;

namespace
{
// A record with a measured grid and nothing that would trigger a rule.
TrackAnalysis measured(double bpm)
{
    // has_bpm and analyser_version 2 together make the grid count as measured; the Version1Out and
    // NoBpmIn rows show that lacking either one forces a purefade without sync.
    TrackAnalysis a;
    a.path = "track";
    a.has_bpm = true;
    a.bpm = bpm;
    a.analyser_version = 2;
    return a;
}

// Takes the record by value and returns the changed copy, so helpers nest, as in
// withLow(withSections(measured(120), ...)), without touching a shared record.
TrackAnalysis withSections(TrackAnalysis a, std::vector<Segment> segments)
{
    a.segments = std::move(segments);
    return a;
}

// Fields in aggregate order: kind, start beat, end beat, energy; introLengthBeats reads the length
// as end minus start.
Segment section(const char* kind, int start, int end, double energy)
{
    return Segment{kind, start, end, energy};
}

TrackAnalysis withLow(TrackAnalysis a, double lowIn, double lowOut)
{
    a.low_in = lowIn;
    a.low_out = lowOut;
    return a;
}

TrackAnalysis withKey(TrackAnalysis a, const char* camelot)
{
    a.camelot = camelot;
    return a;
}

// requested is the type asked of chooseTransition; type, sync and windowBeats are the plan
// expected back; optionsWindow is the window put into PlanOptions and defaults to 6 when a row
// leaves it out.
struct PlanCase
{
    const char* name;
    TrackAnalysis out;
    TrackAnalysis in;
    TransitionType requested;
    TransitionType type;
    bool sync;
    int windowBeats;
    int optionsWindow = 6;
};

// Lets gtest print a failing parameter by its row name instead of dumping the record's bytes.
std::ostream& operator<<(std::ostream& os, const PlanCase& c)
{
    return os << c.name;
}

// Used as a tempo and as an energy to check that non-finite input neither syncs nor yields a NaN
// score.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Each row reads: name, outgoing, incoming, requested type, then expected type, sync and window,
// then optionally the options window. With structure requested, the rows fix an order of rules. A
// missing measured grid gives purefade. A tempo gap beyond tolerance, after folding double or half
// tempo, gives hardcut over an outro of energy 0 to 2.0, else echo. Then come hot outro, low-end
// handover, chorus ending, same key, quiet intro and, last, beatmatched with the options window.
// Rows named BeatsX show each rule winning over the next.
std::vector<PlanCase> planCases()
{
    using T = TransitionType;
    // An outro of 7.0 is hot and 6.9 is not. A hot outro into an intro of 7.0 or more gives brake,
    // into 4.0 or 0 gives echo, and into 5.0 or a record without sections falls through to the
    // later rules.
    const auto hot = [](double bpm) { return withSections(measured(bpm), {section("outro", 0, 64, 7.0)}); };
    // Spinback needs an intro of at least 8 beats with energy from 0 to 2.0; an intro of 7 beats,
    // one of 2.5, or one of -1.0 even over 16 beats falls through to beatmatched.
    const auto intro = [](double bpm, int end, double energy) {
        return withSections(measured(bpm),
                            {section("intro", 0, end, energy), section("verse", end, 64, 5.0)});
    };
    // has_bpm stays true; only the older analyser version makes this record unmeasured.
    TrackAnalysis version1 = hot(120);
    version1.analyser_version = 1;
    TrackAnalysis noBpm = hot(120);
    noBpm.has_bpm = false;

    // Low-end needs the outgoing low_out and the incoming low_in both at 0.6 or more; 0.59 on
    // either side, or shares on the swapped ends, falls through. A chorus ending needs the last
    // section named exactly "chorus". Same key at 122 against 120 (a 1.7 % gap) sets a window of 8
    // whatever the options hold, while 123 (2.5 %) or a neighbouring key keeps the options window.
    return {
        // Without a measured grid on either side nothing else counts.
        {"Version1Out", version1, hot(120), T::structure, T::purefade, false, 6},
        {"NoBpmIn", hot(120), noBpm, T::structure, T::purefade, false, 6},
        // Tempo gap.
        {"Gap5PercentSyncs", measured(120), measured(126), T::structure, T::beatmatched, true, 6},
        {"DoubleTempoFolds", measured(120), measured(240), T::structure, T::beatmatched, true, 6},
        {"HalfTempoFolds", measured(120), measured(60), T::structure, T::beatmatched, true, 6},
        {"GapTooWideNoSections", measured(120), measured(135), T::structure, T::echo, false, 6},
        {"GapTooWideQuietTail2_0", withSections(measured(120), {section("outro", 0, 64, 2.0)}), measured(135),
         T::structure, T::hardcut, false, 6},
        {"GapTooWideQuietTail0", withSections(measured(120), {section("outro", 0, 64, 0.0)}), measured(135),
         T::structure, T::hardcut, false, 6},
        {"GapTooWideTail2_1", withSections(measured(120), {section("outro", 0, 64, 2.1)}), measured(135),
         T::structure, T::echo, false, 6},
        {"GapTooWideNegativeEnergy", withSections(measured(120), {section("outro", 0, 64, -0.5)}),
         measured(135), T::structure, T::echo, false, 6},
        // Hot outro.
        {"HotIntoHot", hot(120), withSections(measured(120), {section("intro", 0, 16, 7.0)}), T::structure,
         T::brake, true, 6},
        {"HotIntoWeak4_0", hot(120), withSections(measured(120), {section("intro", 0, 16, 4.0)}),
         T::structure, T::echo, true, 6},
        {"HotIntoZero", hot(120), withSections(measured(120), {section("intro", 0, 16, 0.0)}), T::structure,
         T::echo, true, 6},
        {"HotInto5_0LaterRules", hot(120), withSections(measured(120), {section("intro", 0, 16, 5.0)}),
         T::structure, T::beatmatched, true, 6},
        {"HotIntoNoSections", hot(120), measured(120), T::structure, T::beatmatched, true, 6},
        {"Outro6_9IsNotHot", withSections(measured(120), {section("outro", 0, 64, 6.9)}),
         withSections(measured(120), {section("intro", 0, 16, 7.0)}), T::structure, T::beatmatched, true, 6},
        {"HotBeatsLowEnd", withLow(hot(120), 0, 0.9),
         withLow(withSections(measured(120), {section("intro", 0, 16, 8.0)}), 0.9, 0), T::structure, T::brake,
         true, 6},
        // Low-end handover.
        {"LowShares0_6", withLow(measured(120), 0, 0.6), withLow(measured(120), 0.6, 0), T::structure,
         T::lowend, true, 6},
        {"LowOut0_59", withLow(measured(120), 0, 0.59), withLow(measured(120), 0.6, 0), T::structure,
         T::beatmatched, true, 6},
        {"LowIn0_59", withLow(measured(120), 0, 0.6), withLow(measured(120), 0.59, 0), T::structure,
         T::beatmatched, true, 6},
        {"LowSharesWrongEnds", withLow(measured(120), 0.9, 0), withLow(measured(120), 0, 0.9), T::structure,
         T::beatmatched, true, 6},
        {"LowEndBeatsChorus", withLow(withSections(measured(120), {section("chorus", 0, 64, 6.0)}), 0, 0.7),
         withLow(measured(120), 0.7, 0), T::structure, T::lowend, true, 6},
        // Chorus ending.
        {"EndsOnChorus",
         withSections(measured(120), {section("verse", 0, 32, 5), section("chorus", 32, 64, 6)}),
         measured(120), T::structure, T::chop, true, 6},
        {"ChorusNotLast",
         withSections(measured(120), {section("chorus", 0, 32, 6), section("outro", 32, 64, 5)}),
         measured(120), T::structure, T::beatmatched, true, 6},
        {"ChorusOtherCase", withSections(measured(120), {section("Chorus", 0, 64, 6)}), measured(120),
         T::structure, T::beatmatched, true, 6},
        {"ChorusBeatsSameKey", withKey(withSections(measured(120), {section("chorus", 0, 64, 6)}), "6A"),
         withKey(measured(120), "6A"), T::structure, T::chop, true, 6},
        // Same key, close tempo.
        {"SameKeyGap1_7Percent", withKey(measured(120), "6A"), withKey(measured(122), "6A"), T::structure,
         T::beatmatched, true, 8},
        {"SameKeyWhateverOptions", withKey(measured(120), "6A"), withKey(measured(122), "6A"), T::structure,
         T::beatmatched, true, 8, 12},
        {"SameKeyGap2_5Percent", withKey(measured(120), "6A"), withKey(measured(123), "6A"), T::structure,
         T::beatmatched, true, 6},
        {"NeighbourKey", withKey(measured(120), "6A"), withKey(measured(122), "7A"), T::structure,
         T::beatmatched, true, 6},
        {"SameKeyBeatsSpinback", withKey(measured(120), "6A"), withKey(intro(120, 8, 2.0), "6A"),
         T::structure, T::beatmatched, true, 8},
        // Quiet intro.
        {"Intro8Energy2_0", measured(120), intro(120, 8, 2.0), T::structure, T::spinback, true, 6},
        {"Intro7Beats", measured(120), intro(120, 7, 2.0), T::structure, T::beatmatched, true, 6},
        {"IntroEnergy2_5", measured(120), intro(120, 8, 2.5), T::structure, T::beatmatched, true, 6},
        {"IntroNegativeEnergy", measured(120), intro(120, 16, -1.0), T::structure, T::beatmatched, true, 6},
        {"IntroFromBeat4", measured(120), withSections(measured(120), {section("intro", 4, 12, 1.0)}),
         T::structure, T::spinback, true, 6},
        {"OptionsWindow", measured(120), measured(121), T::structure, T::beatmatched, true, 10, 10},
        // Manual kinds.
        {"ManualLowEndWithoutSync", measured(120), measured(135), T::lowend, T::echo, false, 6},
        {"ManualBrakeUnmeasured", version1, hot(120), T::brake, T::echo, false, 6},
        {"ManualChopWithoutSync", measured(120), measured(135), T::chop, T::echo, false, 6},
        {"ManualSpinbackWithoutSync", measured(120), measured(135), T::spinback, T::echo, false, 6},
        {"ManualBeatmatchedWithoutSync", measured(120), measured(135), T::beatmatched, T::echo, false, 6},
        {"ManualHardcutWithoutSync", measured(120), measured(135), T::hardcut, T::hardcut, false, 6},
        {"ManualEchoWithoutSync", measured(120), measured(135), T::echo, T::echo, false, 6},
        {"ManualEchoWithSync", measured(120), measured(126), T::echo, T::echo, true, 6},
        {"ManualPurefadeWithSync", measured(120), measured(126), T::purefade, T::purefade, false, 6},
        {"ManualBeatmatchedWithSync", measured(120), measured(126), T::beatmatched, T::beatmatched, true, 4,
         4},
        {"ManualLowEndWithSyncNoLowBand", measured(120), measured(126), T::lowend, T::lowend, true, 6},
        {"ManualOutsideTheKinds", measured(120), measured(135), static_cast<T>(42), static_cast<T>(42), false,
         6},
        {"ManualOutsideTheKindsSyncs", measured(120), measured(126), static_cast<T>(-1), static_cast<T>(-1),
         true, 6},
        // Measured records with tempos of 0 or NaN.
        {"IncomingTempo0TakesGapRules", withSections(measured(120), {section("outro", 0, 64, 1.0)}),
         measured(0), T::structure, T::hardcut, false, 6},
        {"IncomingTempo0Echo", measured(120), measured(0), T::structure, T::echo, false, 6},
        {"OutgoingTempo0TakesGapRules", measured(0), measured(120), T::structure, T::echo, false, 6},
        {"OutgoingTempo0QuietTail", withSections(measured(0), {section("outro", 0, 64, 1.0)}), measured(120),
         T::structure, T::hardcut, false, 6},
        {"BothTempo0WithinRulesNoSync", withLow(measured(0), 0, 0.8), withLow(measured(0), 0.8, 0),
         T::structure, T::lowend, false, 6},
        {"NaNTempoWithinRulesNoSync", measured(kNaN), measured(120), T::structure, T::beatmatched, false, 6},
        {"NegativeTempo", measured(-120), measured(120), T::structure, T::echo, false, 6},
        {"ManualBeatmatchedOutgoingTempo0", measured(0), measured(120), T::beatmatched, T::echo, false, 6},
    };
}

// Empty fixture: it only binds the PlanCase parameter type to the suite.
class ChooseTransition : public ::testing::TestWithParam<PlanCase>
{
};

// Manual rows show that lowend, brake, chop, spinback and beatmatched fall back to echo without
// sync when the tempos cannot sync. hardcut and echo are kept either way, purefade is kept but
// never syncs, and values outside the enum (42, -1) come back unchanged, syncing only when the
// tempos allow.
TEST_P(ChooseTransition, FollowsTheRules)
{
    const PlanCase& c = GetParam();
    PlanOptions options;
    // Only the window comes from the row; a plan returns it unless a rule sets its own, as the
    // same-key 8 does.
    options.windowBeats = c.optionsWindow;
    options.tempoTolerance = 0.1;
    // Tempo rows: a tempo of 0 or -120 on one side takes the gap rules (hardcut over a quiet tail,
    // else echo), while both at 0 or one at NaN keep the ordinary rules but without sync.
    const TransitionPlan plan = chooseTransition(c.out, c.in, c.requested, options);
    // Compared as int so that values outside the enum, such as 42, still compare and print.
    EXPECT_EQ(static_cast<int>(plan.type), static_cast<int>(c.type)) << transitionTypeName(plan.type);
    EXPECT_EQ(plan.sync, c.sync);
    EXPECT_EQ(plan.windowBeats, c.windowBeats);

    // The effect settings are fixed in every plan.
    const TransitionPlan fresh;
    EXPECT_EQ(plan.echoDelayBeats, fresh.echoDelayBeats);
    EXPECT_EQ(plan.echoFeedback, fresh.echoFeedback);
    EXPECT_EQ(plan.echoMix, fresh.echoMix);
    EXPECT_EQ(plan.echoTailBeats, fresh.echoTailBeats);
    EXPECT_EQ(plan.lowpassStartHz, fresh.lowpassStartHz);
    EXPECT_EQ(plan.lowpassEndHz, fresh.lowpassEndHz);
    EXPECT_EQ(plan.highpassStartHz, fresh.highpassStartHz);
    EXPECT_EQ(plan.highpassEndHz, fresh.highpassEndHz);
    EXPECT_EQ(plan.chopBeats, fresh.chopBeats);
    EXPECT_EQ(plan.spinbackBeats, fresh.spinbackBeats);
    EXPECT_EQ(plan.brakeEndRate, fresh.brakeEndRate);
}

// The generator names each instance after its row, so row names must stay unique and hold only
// letters, digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Planner, ChooseTransition, ::testing::ValuesIn(planCases()),
                         [](const ::testing::TestParamInfo<PlanCase>& info)
                         { return std::string(info.param.name); });

// Pins the default values that the parameterised suite compares each plan against.
TEST(Planner, FreshPlanDefaults)
{
    const TransitionPlan plan;
    EXPECT_EQ(plan.type, TransitionType::beatmatched);
    EXPECT_EQ(plan.windowBeats, 6);
    EXPECT_TRUE(plan.sync);
    EXPECT_EQ(plan.echoDelayBeats, 0.75);
    EXPECT_EQ(plan.echoFeedback, 0.4);
    EXPECT_EQ(plan.echoMix, 0.5);
    EXPECT_EQ(plan.echoTailBeats, 2);
    EXPECT_EQ(plan.lowpassStartHz, 18000.0);
    EXPECT_EQ(plan.lowpassEndHz, 120.0);
    EXPECT_EQ(plan.highpassStartHz, 300.0);
    EXPECT_EQ(plan.highpassEndHz, 20.0);
    EXPECT_EQ(plan.chopBeats, 1);
    EXPECT_EQ(plan.spinbackBeats, 2);
    EXPECT_EQ(plan.brakeEndRate, 0.05);
}

// Checks canSync on its own: a 5 % gap passes in either direction, 240 and 60 fold onto 120, 135
// (12.5 %) and 100 fail, and version 1, a missing bpm, 0, NaN or infinity on either side never
// sync.
TEST(Planner, CanSync)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        TrackAnalysis out, in;
        bool expected;
    };
    TrackAnalysis v1 = measured(120);
    v1.analyser_version = 1;
    TrackAnalysis unmeasured = measured(120);
    unmeasured.has_bpm = false;
    const std::vector<Case> cases = {
        {measured(120), measured(126), true},
        {measured(126), measured(120), true},
        {measured(120), measured(240), true},
        {measured(120), measured(60), true},
        {measured(120), measured(135), false},
        {measured(120), measured(100), false},
        {v1, measured(120), false},
        {measured(120), unmeasured, false},
        {measured(0), measured(120), false},
        {measured(120), measured(0), false},
        {measured(0), measured(0), false},
        {measured(kNaN), measured(120), false},
        {measured(inf), measured(120), false},
        {measured(120), measured(inf), false},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(canSync(cases[i].out, cases[i].in, 0.1), cases[i].expected) << "case " << i;
    // The tolerance decides: a gap of 5 % passes 0.05 only just not.
    EXPECT_TRUE(canSync(measured(120), measured(126), 0.06));
    EXPECT_FALSE(canSync(measured(120), measured(126), 0.04));
}

// The nine names follow the enum values 0 to 8, with structure last; each must parse back to its
// own value.
TEST(Planner, TypeNames)
{
    const char* names[] = {"beatmatched", "lowend",  "echo",     "chop",     "spinback",
                           "brake",       "hardcut", "purefade", "structure"};
    for (int v = 0; v < 9; ++v)
    {
        EXPECT_STREQ(transitionTypeName(static_cast<TransitionType>(v)), names[v]);
        TransitionType parsed = TransitionType::structure;
        EXPECT_TRUE(parseTransitionType(names[v], parsed));
        EXPECT_EQ(static_cast<int>(parsed), v);
    }
    // Values outside 0 to 8 name "unknown", and that name does not parse back.
    EXPECT_STREQ(transitionTypeName(static_cast<TransitionType>(9)), "unknown");
    EXPECT_STREQ(transitionTypeName(static_cast<TransitionType>(-1)), "unknown");

    // Parsing is exact: a case change, surrounding whitespace, a newline, an empty string or
    // "unknown" fails, and a failed parse leaves the output argument at chop.
    for (const char* bad : {"Echo", " echo", "echo ", "", "unknown", "ECHO", "purefade\n"})
    {
        TransitionType parsed = TransitionType::chop;
        EXPECT_FALSE(parseTransitionType(bad, parsed)) << bad;
        EXPECT_EQ(parsed, TransitionType::chop) << bad;
    }
}

// endsOnChorus looks only at the last section's kind, and a trailing space breaks the match.
TEST(Planner, SectionLookups)
{
    EXPECT_FALSE(endsOnChorus(measured(120)));
    EXPECT_TRUE(endsOnChorus(withSections(measured(120), {section("chorus", 0, 8, 1)})));
    EXPECT_FALSE(endsOnChorus(withSections(measured(120), {section("chorus ", 0, 8, 1)})));

    // introLengthBeats counts only a first section named exactly "intro": 4 to 20 gives 16, an
    // intro after a verse gives 0, and "Intro" gives 0.
    EXPECT_EQ(introLengthBeats(measured(120)), 0);
    EXPECT_EQ(introLengthBeats(withSections(measured(120), {section("intro", 4, 20, 1)})), 16);
    EXPECT_EQ(introLengthBeats(
                  withSections(measured(120), {section("verse", 0, 8, 1), section("intro", 8, 16, 1)})),
              0);
    EXPECT_EQ(introLengthBeats(withSections(measured(120), {section("Intro", 0, 8, 1)})), 0);
    // Hostile beats do not overflow.
    EXPECT_EQ(
        introLengthBeats(withSections(measured(120), {section("intro", -2147483647 - 1, 2147483647, 1)})),
        2147483647);
}

// Builds a candidate with a fixed path, key and energy.
TrackAnalysis candidate(const char* path, const char* camelot, double energy, const char* artist = "")
{
    // Leaves the grid fields as the record has them, so the rank tests that need a tempo set
    // has_bpm and bpm themselves.
    TrackAnalysis a;
    a.path = path;
    a.camelot = camelot;
    a.energy = energy;
    a.artist = artist;
    return a;
}

// Reads each path through the analysis pointer, keeping the ranked order.
std::vector<std::string> paths(const std::vector<RankedTrack>& ranked)
{
    std::vector<std::string> result;
    for (const RankedTrack& r : ranked)
        result.push_back(r.analysis->path);
    return result;
}

// The current track has no tempo, so each score is energy plus key only.
TEST(Planner, RankOrdersByScoreThenPath)
{
    TrackAnalysis current = candidate("current", "8A", 5.0);
    // Energy 20 each; keys give 30, 30 and 40.
    const TrackAnalysis b = candidate("b", "8B", 5.0);
    const TrackAnalysis a = candidate("a", "8B", 5.0);
    const TrackAnalysis c = candidate("c", "8A", 5.0);
    const auto ranked = rankNextTracks(current, {&b, &a, &c}, {}, 0.1);
    ASSERT_EQ(ranked.size(), 3u);
    // c leads with 60; a and b tie at 50, and the tie goes by path, so a comes before b despite
    // being passed second.
    EXPECT_EQ(paths(ranked), (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_DOUBLE_EQ(ranked[0].score, 60.0);
    EXPECT_DOUBLE_EQ(ranked[1].score, 50.0);
    EXPECT_DOUBLE_EQ(ranked[2].score, 50.0);
    EXPECT_EQ(ranked[0].analysis, &c);
}

// All candidates score the same, so the order rests on the path alone, compared byte by byte.
TEST(Planner, RankTiesByteOrderAndStability)
{
    const TrackAnalysis current = candidate("current", "", 5.0);
    const TrackAnalysis ab = candidate("ab", "", 5.0);
    const TrackAnalysis a = candidate("a", "", 5.0);
    const TrackAnalysis upper = candidate("Z", "", 5.0);
    const TrackAnalysis accented = candidate("\xc3\xa9", "", 5.0); // "é" sorts after every ASCII byte
    const TrackAnalysis sameFirst = candidate("same", "", 5.0, "first");
    const TrackAnalysis sameSecond = candidate("same", "", 5.0, "second");
    const auto ranked =
        rankNextTracks(current, {&accented, &ab, &sameFirst, &a, &upper, &sameSecond}, {}, 0.1);
    // "Z" comes before "a" because uppercase bytes are lower, "a" before "ab" as its prefix, and
    // the two "same" paths keep their input order, so the sort is stable.
    EXPECT_EQ(paths(ranked), (std::vector<std::string>{"Z", "a", "ab", "same", "same", "\xc3\xa9"}));
    EXPECT_EQ(ranked[3].analysis, &sameFirst);
    EXPECT_EQ(ranked[4].analysis, &sameSecond);
}

// Null pointers are skipped, and a candidate whose path equals the current one is left out even
// when it is a different object.
TEST(Planner, RankLeavesOutNullAndCurrent)
{
    const TrackAnalysis current = candidate("same/path", "8A", 5.0);
    const TrackAnalysis twin = candidate("same/path", "8A", 5.0);
    const TrackAnalysis other = candidate("other", "8A", 5.0);
    const auto ranked = rankNextTracks(current, {nullptr, &twin, &other, nullptr}, {}, 0.1);
    EXPECT_EQ(paths(ranked), (std::vector<std::string>{"other"}));

    // Two empty paths are equal, too.
    const TrackAnalysis noPath = candidate("", "8A", 5.0);
    const TrackAnalysis alsoNoPath = candidate("", "8A", 5.0);
    EXPECT_TRUE(rankNextTracks(noPath, {&alsoNoPath}, {}, 0.1).empty());
    EXPECT_TRUE(rankNextTracks(current, {}, {}, 0.1).empty());
}

// Expected part scores: key 40 for the same key, 30 for 8B and 20 for 9A against 8A, and 0 for 7B,
// "13A" or none. Tempo is 30 for equal or exactly double, 15 at a 5 % gap (half the tolerance),
// and 0 beyond tolerance, without a bpm flag, or at 0. Energy is 20 when equal, 16 when 2 apart,
// and 0 at 10 or 12 apart. Recent artists cost 10, with case-sensitive matching.
TEST(Planner, RankScoresAndPenalty)
{
    TrackAnalysis current = candidate("current", "8A", 5.0);
    current.has_bpm = true;
    current.bpm = 120;

    struct Case
    {
        const char* name;
        TrackAnalysis track;
        double key, tempo, energy, penalty;
    };
    const auto withTempo = [](TrackAnalysis a, bool hasBpm, double bpm)
    {
        a.has_bpm = hasBpm;
        a.bpm = bpm;
        return a; // the analyser version plays no part in the ranking
    };
    const std::vector<Case> cases = {
        {"SameTempo", withTempo(candidate("p1", "8A", 5.0), true, 120), 40, 30, 20, 0},
        {"Gap5Percent", withTempo(candidate("p2", "8B", 5.0), true, 126), 30, 15, 20, 0},
        {"DoubleTempo", withTempo(candidate("p3", "9A", 5.0), true, 240), 20, 30, 20, 0},
        {"GapTooWide", withTempo(candidate("p4", "7B", 5.0), true, 135), 0, 0, 20, 0},
        {"NoBpmFlag", withTempo(candidate("p5", "8A", 5.0), false, 120), 40, 0, 20, 0},
        {"TempoZero", withTempo(candidate("p6", "8A", 5.0), true, 0), 40, 0, 20, 0},
        {"EnergyApart2", candidate("p7", "", 7.0), 0, 0, 16, 0},
        {"EnergyApart10", candidate("p8", "", -5.0), 0, 0, 0, 0},
        {"EnergyApart12", candidate("p9", "", 17.0), 0, 0, 0, 0},
        {"RecentArtist", candidate("p10", "", 5.0, "Ann"), 0, 0, 20, -10},
        {"OtherArtist", candidate("p11", "", 5.0, "Bob"), 0, 0, 20, 0},
        {"ArtistOtherCase", candidate("p12", "", 5.0, "ann"), 0, 0, 20, 0},
        {"EmptyArtist", candidate("p13", "", 5.0, ""), 0, 0, 20, 0},
        {"InvalidKey", candidate("p14", "13A", 5.0), 0, 0, 20, 0},
    };
    // An empty recent artist never matches an empty candidate artist.
    const std::vector<std::string> recent = {"Zed", "Ann", ""};
    for (const Case& c : cases)
    {
        const auto ranked = rankNextTracks(current, {&c.track}, recent, 0.1);
        ASSERT_EQ(ranked.size(), 1u) << c.name;
        const RankedTrack& r = ranked[0];
        EXPECT_DOUBLE_EQ(r.keyScore, c.key) << c.name;
        EXPECT_NEAR(r.tempoScore, c.tempo, 1e-9) << c.name;
        EXPECT_NEAR(r.energyScore, c.energy, 1e-9) << c.name;
        EXPECT_DOUBLE_EQ(r.artistPenalty, c.penalty) << c.name;
        // The sum is checked in the order energy + (tempo + key) + penalty, since floating-point
        // addition depends on order.
        EXPECT_DOUBLE_EQ(r.score, r.energyScore + (r.tempoScore + r.keyScore) + r.artistPenalty) << c.name;
    }

    // Non-finite data never gives a NaN score (it would break the ordering).
    TrackAnalysis odd =
        withTempo(candidate("odd", "8A", kNaN), true, std::numeric_limits<double>::infinity());
    const auto ranked = rankNextTracks(current, {&odd}, recent, 0.1);
    ASSERT_EQ(ranked.size(), 1u);
    EXPECT_TRUE(std::isfinite(ranked[0].score));
}

// Against 124, 125 is a 0.8 % gap and 126 is 1.6 %; both share key and energy, so only tempo
// separates them.
TEST(Planner, RankPenaltyReordersAndTempoCloseness)
{
    TrackAnalysis current = candidate("current", "8A", 5.0);
    current.has_bpm = true;
    current.bpm = 124;
    TrackAnalysis near = candidate("near", "8A", 5.0, "Ann");
    near.has_bpm = true;
    near.bpm = 125;
    TrackAnalysis far = candidate("far", "8A", 5.0, "Bob");
    far.has_bpm = true;
    far.bpm = 126;
    EXPECT_EQ(paths(rankNextTracks(current, {&far, &near}, {}, 0.1)),
              (std::vector<std::string>{"near", "far"}));
    // Ann was just played: 10 points off puts the farther tempo first.
    EXPECT_EQ(paths(rankNextTracks(current, {&far, &near}, {"Ann"}, 0.1)),
              (std::vector<std::string>{"far", "near"}));
}
} // namespace
