/*
 * Decides how to move from one analysed track to the next and ranks the candidates for the next
 * track. chooseTransition keeps a requested type, falling back to echo when sync is impossible.
 * For a structure request it derives the type from the measured grids, the folded tempo gap,
 * section energies, low-end levels, a closing chorus, key compatibility and intro length.
 * rankNextTracks scores each candidate on key, tempo and energy closeness, subtracts a penalty for
 * recent artists, and sorts the best first.
 */
#include "sarvel/planner.h"

#include "sarvel/track_analysis.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

namespace sarvel
{
namespace
{
// |fold(in / out) − 1|. An infinite ratio (a measured outgoing tempo of 0) would never
// finish folding, so it counts as an infinitely wide gap: the pair then takes the rules
// for tempos too far apart, like a measured incoming tempo of 0 does. 0 / 0 stays NaN.
double foldedTempoGap(double inBpm, double outBpm)
{
    const double ratio = inBpm / outBpm;
    if (std::isinf(ratio))
        return std::numeric_limits<double>::infinity();
    return std::fabs(foldTempoRatio(ratio) - 1.0);
}

bool energyWithin(double energy, double lo, double hi)
{
    // Both bounds are inclusive, and a NaN energy fails both tests.
    return energy >= lo && energy <= hi;
}
} // namespace

const char* transitionTypeName(TransitionType type)
{
    switch (type)
    {
    case TransitionType::beatmatched:
        return "beatmatched";
    case TransitionType::lowend:
        return "lowend";
    case TransitionType::echo:
        return "echo";
    case TransitionType::chop:
        return "chop";
    case TransitionType::spinback:
        return "spinback";
    case TransitionType::brake:
        return "brake";
    case TransitionType::hardcut:
        return "hardcut";
    case TransitionType::purefade:
        return "purefade";
    case TransitionType::structure:
        return "structure";
    }
    // Reached only for values that match none of the cases above.
    return "unknown";
}

bool parseTransitionType(const std::string& name, TransitionType& type)
{
    // Tries each integer from 0 up to structure's value. An unknown name leaves type untouched and
    // returns false.
    for (int v = 0; v <= static_cast<int>(TransitionType::structure); ++v)
    {
        const auto candidate = static_cast<TransitionType>(v);
        if (name == transitionTypeName(candidate))
        {
            type = candidate;
            return true;
        }
    }
    return false;
}

bool canSync(const TrackAnalysis& out, const TrackAnalysis& in, double tolerance)
{
    if (!hasMeasuredGrid(out) || !hasMeasuredGrid(in))
        return false;
    // Written as !(x > 0.0) so that a NaN tempo refuses sync as well.
    if (!(out.bpm > 0.0) || !(in.bpm > 0.0))
        return false;
    // A gap exactly equal to the tolerance still syncs.
    return foldedTempoGap(in.bpm, out.bpm) <= tolerance;
}

bool endsOnChorus(const TrackAnalysis& analysis)
{
    // Only the last section counts; an empty section list never ends on a chorus.
    return !analysis.segments.empty() && analysis.segments.back().kind == "chorus";
}

int introLengthBeats(const TrackAnalysis& analysis)
{
    if (analysis.segments.empty() || analysis.segments.front().kind != "intro")
        return 0;
    // Beats come from outside data; keep the difference inside int instead of overflowing.
    const long long length = static_cast<long long>(analysis.segments.front().end_beat) -
                             static_cast<long long>(analysis.segments.front().start_beat);
    // For example, start_beat INT_MIN with end_beat INT_MAX clamps to INT_MAX instead of wrapping.
    return static_cast<int>(std::clamp<long long>(length, INT_MIN, INT_MAX));
}

TransitionPlan chooseTransition(const TrackAnalysis& out, const TrackAnalysis& in, TransitionType requested,
                                const PlanOptions& options)
{
    TransitionPlan plan;
    plan.windowBeats = options.windowBeats;
    // Computed for every request, so a requested type keeps its sync when the grids allow it.
    plan.sync = canSync(out, in, options.tempoTolerance);

    if (requested != TransitionType::structure)
    {
        plan.type = requested;
        // Values outside the enumerators count as standing alone and are returned as given, with
        // plan.sync as computed.
        const bool standsWithoutSync =
            requested == TransitionType::echo || requested == TransitionType::hardcut ||
            requested == TransitionType::purefade || static_cast<int>(requested) < 0 ||
            static_cast<int>(requested) > static_cast<int>(TransitionType::structure);
        if (plan.sync || standsWithoutSync)
        {
            // purefade never syncs, even when both grids would allow it.
            if (requested == TransitionType::purefade)
                plan.sync = false;
        }
        else
        {
            // The echo's repeats mask the missing beat sync.
            plan.type = TransitionType::echo;
        }
        return plan;
    }

    if (!hasMeasuredGrid(out) || !hasMeasuredGrid(in))
    {
        // No beat sync is pretended without a measured grid on both sides.
        plan.type = TransitionType::purefade;
        plan.sync = false;
        return plan;
    }

    // Unlike canSync, a zero or NaN tempo can reach this line. A NaN gap fails the comparison
    // below and falls through to the tempo-compatible choices.
    const double gap = foldedTempoGap(in.bpm, out.bpm);
    const bool outHasSections = !out.segments.empty();
    const bool inHasSections = !in.segments.empty();

    if (gap > options.tempoTolerance)
    {
        // A last section with energy from 0 to 2 counts as near silent: 1.5 gives hardcut and 3
        // gives echo. A set with no sections gets echo.
        if (outHasSections && energyWithin(out.segments.back().energy, 0.0, 2.0))
        {
            plan.type = TransitionType::hardcut; // the near-silent tail is cut on the beat
            plan.sync = false;
        }
        else
        {
            plan.type = TransitionType::echo; // the repeats mask the tempo jump
        }
        return plan;
    }

    const bool hotOutro = outHasSections && out.segments.back().energy >= 7.0;
    const double energyIn = inHasSections ? in.segments.front().energy : 0.0;

    // The order of these tests sets the priority. For example, a hot outro meeting an intro of
    // energy 7 or more brakes before the low-end test is reached.
    if (hotOutro && inHasSections && energyIn >= 7.0)
        plan.type = TransitionType::brake;
    else if (hotOutro && inHasSections && energyWithin(energyIn, 0.0, 4.0))
        plan.type = TransitionType::echo;
    else if (out.low_out >= 0.6 && in.low_in >= 0.6)
        plan.type = TransitionType::lowend;
    else if (endsOnChorus(out))
        plan.type = TransitionType::chop;
    else if (gap <= 0.02 && camelotCompatibility(out.camelot, in.camelot) == 40)
    {
        // Nearly equal tempos with a key score of exactly 40 get a longer, 8-beat window.
        plan.type = TransitionType::beatmatched;
        plan.windowBeats = 8;
    }
    else if (inHasSections && energyWithin(energyIn, 0.0, 2.0) && introLengthBeats(in) >= 8)
        plan.type = TransitionType::spinback;
    else
        plan.type = TransitionType::beatmatched;
    return plan;
}

std::vector<RankedTrack> rankNextTracks(const TrackAnalysis& current,
                                        const std::vector<const TrackAnalysis*>& candidates,
                                        const std::vector<std::string>& recentArtists, double tolerance)
{
    std::vector<RankedTrack> ranked;
    ranked.reserve(candidates.size());
    for (const TrackAnalysis* candidate : candidates)
    {
        // Null entries and the current track itself, matched by path, are left out of the ranking.
        if (candidate == nullptr || candidate->path == current.path)
            continue;

        RankedTrack r;
        r.analysis = candidate;
        r.keyScore = camelotCompatibility(current.camelot, candidate->camelot);

        if (current.has_bpm && candidate->has_bpm && current.bpm > 0.0 && candidate->bpm > 0.0)
        {
            const double e = foldedTempoGap(candidate->bpm, current.bpm);
            // For example, a tolerance of 0.06 and a gap of 0.03 score 15; a gap at or beyond the
            // tolerance adds nothing here.
            if (e < tolerance)
                r.tempoScore = (1.0 - e / tolerance) * 30.0;
        }

        // For example, energies 6 and 8 give 0.8, worth 16 points; a difference of 10 or more
        // scores 0.
        const double closeness = 1.0 - std::fabs(candidate->energy - current.energy) / 10.0;
        // Written so that a NaN closeness (from non-finite energies) scores 0, not NaN.
        r.energyScore = (closeness > 0.0 ? closeness : 0.0) * 20.0;

        // Candidates with an empty artist are never penalised.
        if (!candidate->artist.empty() &&
            std::find(recentArtists.begin(), recentArtists.end(), candidate->artist) != recentArtists.end())
            r.artistPenalty = -10.0;

        r.score = r.energyScore + (r.tempoScore + r.keyScore) + r.artistPenalty;
        ranked.push_back(r);
    }

    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const RankedTrack& a, const RankedTrack& b)
                     {
                         // A tie on score goes to the lower path, so the order does not depend on
                         // the input order; equal paths keep their input order under the stable
                         // sort.
                         if (a.score != b.score)
                             return a.score > b.score;
                         return a.analysis->path < b.analysis->path;
                     });
    return ranked;
}
} // namespace sarvel
