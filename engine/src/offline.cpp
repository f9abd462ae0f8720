/*
 * Renders a mix offline and writes its report as JSON text. offlinePlan turns a mode string into a
 * fixed plan. renderMixOffline plays the first track's intro, then chains transitions around the
 * track list, each starting from the beat the previous one returned, and keeps one
 * TransitionReport per transition. writeMixReport turns that report into a JSON document with one
 * line per transition, built by transitionLine, whose two names are escaped within a shared byte
 * budget so the line's head stays bounded.
 */
#include "sarvel/offline.h"

#include "json_text.h"

#include <cstddef>

namespace sarvel
{
namespace
{
// Used only to turn the interleaved stereo float count of the mix into seconds.
constexpr double kSampleRate = 44100.0;
// Beats of the first track played alone before the first transition; the first outgoing leg starts
// this many beats after the first track's mix-in beat.
constexpr int kIntroBeats = 12;
// A transition line's head, up to the opening bracket of its beat errors, is held to what
// a 512-byte line buffer takes; the two names give way when it would not fit.
constexpr size_t kMaxHeadBytes = 511;
// Type and mode texts come from the renderer and are a dozen bytes; this only bounds them.
constexpr size_t kMaxKindBytes = 64;

std::string quoted(const std::string& text)
{
    // Unlike the mode and type fields, no byte bound is passed here.
    return "\"" + escapeJsonText(text, std::string::npos) + "\"";
}

std::string transitionHead(const TransitionReport& t, const std::string& from, const std::string& to)
{
    // from and to go between the quotes as given, so they must already be escaped; mode and type
    // are escaped here, each bounded by kMaxKindBytes.
    return formatText("{\"index\": %d, \"from\": \"%s\", \"to\": \"%s\", \"mode\": \"%s\", \"type\": \"%s\", "
                      "\"window_beats\": %d, \"rate_center\": %.6f, \"rate_final\": %.6f, "
                      "\"max_abs_error_beats\": %.6f, \"jump_corrections\": %d, \"fallback\": %s, "
                      "\"beat_errors\": [",
                      t.index, from.c_str(), to.c_str(), escapeJsonText(t.mode, kMaxKindBytes).c_str(),
                      escapeJsonText(t.type, kMaxKindBytes).c_str(), t.window_beats, t.rate_center,
                      t.rate_final, t.max_abs_error_beats, t.jump_corrections, t.fallback ? "true" : "false");
}

std::string transitionLine(const TransitionReport& t)
{
    // Rendering the head with empty names measures everything except the names. For example, a
    // fixed part of 300 bytes leaves 211 bytes for both names together, and a fixed part of 511
    // bytes or more leaves 0.
    const size_t fixed = transitionHead(t, "", "").size();
    const size_t budget = fixed < kMaxHeadBytes ? kMaxHeadBytes - fixed : 0;
    std::string from;
    std::string to;
    // Both names are escaped against one shared budget, which keeps the finished head within
    // kMaxHeadBytes.
    escapeJsonPair(t.from, t.to, budget, from, to);
    std::string line = transitionHead(t, from, to);
    // The beat errors follow the head with no bound, so only the head is held to the limit.
    for (size_t i = 0; i < t.beat_errors.size(); ++i)
    {
        const BeatError& e = t.beat_errors[i];
        if (i > 0)
            line += ", ";
        line += formatText("{\"beat\": %d, \"error_beats\": %.6f, \"rate\": %.6f, \"jumped\": %s}", e.beat,
                           e.error_beats, e.rate, e.jumped ? "true" : "false");
    }
    line += "]}";
    return line;
}
} // namespace

// Every mode other than purefade gives a synced beatmatched plan; the window is 6 beats in both
// cases.
TransitionPlan offlinePlan(const std::string& mode)
{
    TransitionPlan plan;
    plan.windowBeats = 6;
    if (mode == "purefade")
    {
        plan.type = TransitionType::purefade;
        plan.sync = false;
    }
    else
    {
        plan.type = TransitionType::beatmatched;
        plan.sync = true;
    }
    return plan;
}

int renderTransitionOffline(std::vector<float>& mix, const TrackAudio& out, int outStartBeat,
                            const TrackAudio& in, int inMixInBeat, int leadBeats, int postBeats,
                            const std::string& mode, double disturbBeats, double masterBpm,
                            TransitionReport& report, int stretcherKind)
{
    // Returns what renderTransition returns, which is the incoming's mix-in beat plus the window
    // and post beats.
    return renderTransition(mix, out, outStartBeat, in, inMixInBeat, leadBeats, postBeats, offlinePlan(mode),
                            disturbBeats, masterBpm, report, stretcherKind);
}

MixReport renderMixOffline(std::vector<float>& mix, const std::vector<TrackAudio>& tracks,
                           const std::vector<int>& mixInBeats, int transitions, int leadBeats, int postBeats,
                           const std::string& mode, double disturbBeats, int stretcherKind)
{
    return renderMixOffline(mix, tracks, mixInBeats, transitions, leadBeats, postBeats, offlinePlan(mode),
                            disturbBeats, stretcherKind);
}

MixReport renderMixOffline(std::vector<float>& mix, const std::vector<TrackAudio>& tracks,
                           const std::vector<int>& mixInBeats, int transitions, int leadBeats, int postBeats,
                           const TransitionPlan& plan, double disturbBeats, int stretcherKind)
{
    MixReport result;
    // With no tracks, nothing is rendered and the report is returned untouched.
    if (tracks.empty())
        return result;
    // A track without a mix-in beat in the list enters at its first beat.
    const auto mixInOf = [&mixInBeats](size_t track)
    { return track < mixInBeats.size() ? mixInBeats[track] : 0; };

    // The first track's tempo is the master tempo for every transition in the mix.
    const double masterBpm = tracks[0].bpm;
    renderBeats(mix, tracks[0], mixInOf(0), kIntroBeats, 0, {});

    size_t out = 0;
    // For example, a first mix-in beat of 32 gives 44, where the first outgoing leg begins.
    int outBeat = mixInOf(0) + kIntroBeats;
    for (int i = 0; i < transitions; ++i)
    {
        // Tracks repeat in a cycle: with 3 tracks, transitions go 0→1, 1→2, 2→0, 0→1 and so on.
        // With a single track, next is 0 and the track follows itself.
        const size_t next = (out + 1) % tracks.size();
        TransitionReport report;
        report.index = i;
        // Each transition's outgoing continues the piece before it: the intro, then the last
        // transition's incoming.
        outBeat =
            renderTransition(mix, tracks[out], outBeat, tracks[next], mixInOf(next), leadBeats, postBeats,
                             plan, disturbBeats, masterBpm, report, stretcherKind, PieceJoin::continues);
        result.transitions.push_back(std::move(report));
        out = next;
    }
    // Assumes the mix is interleaved stereo, so there are half as many frames as floats.
    result.duration_sec = static_cast<double>(mix.size() / 2) / kSampleRate;
    return result;
}

// durationSec is written as passed in; report.duration_sec is not read.
std::string writeMixReport(const MixReport& report, const std::string& mode, double durationSec,
                           double disturbBeats)
{
    std::string text = "{\n";
    text += "  \"mode\": " + quoted(mode) + ",\n";
    text += formatText("  \"duration_sec\": %.3f,\n  \"disturb_beats\": %.3f,\n  \"transitions\": [\n",
                       durationSec, disturbBeats);
    for (size_t i = 0; i < report.transitions.size(); ++i)
    {
        text += "    " + transitionLine(report.transitions[i]);
        // The last entry gets no comma, which keeps the array valid JSON.
        text += i + 1 < report.transitions.size() ? ",\n" : "\n";
    }
    text += "  ],\n";
    text += "  \"skipped\": [";
    for (size_t i = 0; i < report.skipped.size(); ++i)
    {
        if (i > 0)
            text += ", ";
        text += quoted(report.skipped[i]);
    }
    text += "]\n}\n";
    return text;
}
} // namespace sarvel
