#pragma once

#include <string>
#include <vector>

namespace sarvel
{
struct TrackAnalysis;

// The nine transition kinds, in the order reports, settings and the status use.
// "structure" is not a transition: it asks the planner to choose.
enum class TransitionType : int
{
    beatmatched = 0,
    lowend = 1,
    echo = 2,
    chop = 3,
    spinback = 4,
    brake = 5,
    hardcut = 6,
    purefade = 7,
    structure = 8,
};

// The planner's decision for one transition. The effect settings are fixed: every plan
// carries these defaults unchanged.
struct TransitionPlan
{
    TransitionType type = TransitionType::beatmatched;
    int windowBeats = 6;
    bool sync = true;
    double echoDelayBeats = 0.75;
    double echoFeedback = 0.4;
    double echoMix = 0.5;
    int echoTailBeats = 2;
    double lowpassStartHz = 18000.0;
    double lowpassEndHz = 120.0;
    double highpassStartHz = 300.0;
    double highpassEndHz = 20.0;
    int chopBeats = 1;
    int spinbackBeats = 2;
    double brakeEndRate = 0.05;
};

struct PlanOptions
{
    int windowBeats = 6;
    double tempoTolerance = 0.1;
};

// One candidate of the next-track ranking; `analysis` is not owned.
struct RankedTrack
{
    const TrackAnalysis* analysis = nullptr;
    double score = 0.0;
    double keyScore = 0.0;
    double tempoScore = 0.0;
    double energyScore = 0.0;
    double artistPenalty = 0.0;
};

// The kind's name; "unknown" for a value outside the nine.
const char* transitionTypeName(TransitionType type);

// True and the kind for an exact, case-sensitive name; false leaves `type` untouched.
bool parseTransitionType(const std::string& name, TransitionType& type);

// Both grids measured, both tempos above 0, and the folded tempo gap within tolerance.
bool canSync(const TrackAnalysis& out, const TrackAnalysis& in, double tolerance);

// The plan for the transition from `out` into `in`: the requested kind, or the rule-based
// choice for TransitionType::structure. A measured outgoing tempo of 0 makes the tempo ratio
// infinite; that counts as a gap too wide to sync, so the pair takes the hardcut or echo
// rule without sync, as a measured incoming tempo of 0 does.
TransitionPlan chooseTransition(const TrackAnalysis& out, const TrackAnalysis& in, TransitionType requested,
                                const PlanOptions& options);

// The last section is a "chorus".
bool endsOnChorus(const TrackAnalysis& analysis);

// Length in beats of a first section of kind "intro"; 0 otherwise.
int introLengthBeats(const TrackAnalysis& analysis);

// Candidates ranked best first by key, tempo and energy closeness, less a penalty for
// recent artists; ties by path. Null entries and the current track itself are left out.
std::vector<RankedTrack> rankNextTracks(const TrackAnalysis& current,
                                        const std::vector<const TrackAnalysis*>& candidates,
                                        const std::vector<std::string>& recentArtists, double tolerance);
} // namespace sarvel
