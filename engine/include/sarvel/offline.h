#pragma once

#include "sarvel/planner.h"
#include "sarvel/render.h"
#include "sarvel/track_audio.h"

#include <string>
#include <vector>

namespace sarvel
{
// The outcome of an offline mix.
struct MixReport
{
    std::vector<TransitionReport> transitions; // one per transition, index 0, 1, 2 ...
    std::vector<std::string> skipped;          // listed under "skipped"; the offline mix adds none
    double duration_sec = 0.0;                 // frames in the mix buffer / 44,100
};

// The plan an offline mode string stands for: exactly "purefade" gives an unsynced pure
// fade, any other text a synced beat-matched blend; a 6-beat window either way.
TransitionPlan offlinePlan(const std::string& mode);

// One transition at the end of `mix`, planned by `mode`. Returns the incoming beat at which
// the incoming continues. `report` is the caller's and is not reset here.
int renderTransitionOffline(std::vector<float>& mix, const TrackAudio& out, int outStartBeat,
                            const TrackAudio& in, int inMixInBeat, int leadBeats, int postBeats,
                            const std::string& mode, double disturbBeats, double masterBpm,
                            TransitionReport& report, int stretcherKind);

// A whole mix into `mix` (which should be empty): 12 beats of the first track from its
// mix-in beat, then `transitions` transitions through the list in order, wrapping around,
// each one's lead starting where the previous incoming part ended. The master tempo is
// the first track's. An empty track list leaves `mix` untouched.
MixReport renderMixOffline(std::vector<float>& mix, const std::vector<TrackAudio>& tracks,
                           const std::vector<int>& mixInBeats, int transitions, int leadBeats, int postBeats,
                           const std::string& mode, double disturbBeats, int stretcherKind);

// The same with a plan given directly.
MixReport renderMixOffline(std::vector<float>& mix, const std::vector<TrackAudio>& tracks,
                           const std::vector<int>& mixInBeats, int transitions, int leadBeats, int postBeats,
                           const TransitionPlan& plan, double disturbBeats, int stretcherKind);

// The mix report: a JSON document, two-space indented, one line per transition, ending in a
// newline. The duration written is `durationSec`, not the report's own. Always valid JSON:
// names are escaped (control bytes as \u00XX) and cut at a character boundary where a
// transition line's head would pass 511 bytes.
std::string writeMixReport(const MixReport& report, const std::string& mode, double durationSec,
                           double disturbBeats);
} // namespace sarvel
