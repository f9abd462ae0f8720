#include "sarvel/mix_player.h"

#include "json_text.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>

namespace sarvel
{
namespace
{
constexpr double kSampleRate = 44100.0;
constexpr int kMaxLegBeats = 16;
constexpr int kSkipLeadBeats = 2;
// Trimming moves the rest of the buffer, so it waits until this much has been handed out.
constexpr uint64_t kTrimThresholdFrames = 1323000;
constexpr size_t kMaxStatusBytes = 1599;

uint64_t nearestFrames(double x)
{
    return x > 0.0 ? static_cast<uint64_t>(std::llround(x)) : 0;
}

bool hasTempo(const TrackAudio& track)
{
    return isUsableTempo(track.bpm);
}

// Frame of a track without a tempo at which it starts: its first beat, inside the track.
uint64_t firstFrameWithoutTempo(const TrackAudio& track)
{
    const double firstBeat = std::isfinite(track.firstBeatSec) ? track.firstBeatSec : 0.0;
    return std::min<uint64_t>(nearestFrames(firstBeat * track.sampleRate), track.frames());
}

PlanOptions playerPlanOptions()
{
    PlanOptions options;
    options.windowBeats = 6;
    options.tempoTolerance = 0.1;
    return options;
}
} // namespace

float softClip(float x)
{
    // Sums of extreme samples can overflow inside the stretchers and filters; what is not a
    // number leaves the engine as silence, an infinity as full scale.
    if (std::isnan(x))
        return 0.0f;
    const float magnitude = std::fabs(x);
    if (!(magnitude > 0.95f))
        return x;
    const float y = 0.95f + 0.05f * (1.0f - std::exp(-(magnitude - 0.95f) / 0.05f));
    return x < 0.0f ? -y : y;
}

MixPlayer::MixPlayer(const MixConfig& cfg) : config(cfg) {}

void MixPlayer::addTrack(TrackAudio&& track, TrackAnalysis&& analysis, int mixInBeat)
{
    // Room first, so that a failed allocation leaves the three lists the same length.
    tracks.reserve(tracks.size() + 1);
    analyses.reserve(analyses.size() + 1);
    mixInBeats.reserve(mixInBeats.size() + 1);
    tracks.push_back(std::move(track));
    analyses.push_back(std::move(analysis));
    mixInBeats.push_back(mixInBeat);
}

void MixPlayer::setQueue(std::vector<int>&& order)
{
    queue = std::move(order);
}

int MixPlayer::trackAt(size_t position) const
{
    if (position >= queue.size())
        return -1;
    const int track = queue[position];
    return track >= 0 && static_cast<size_t>(track) < tracks.size() ? track : -1;
}

bool MixPlayer::hasNextEntry() const
{
    return trackAt(queuePos) >= 0 && trackAt(queuePos + 1) >= 0;
}

double MixPlayer::masterBeatFrames() const
{
    // Without a master tempo (a first track without one) every track plays at its own
    // tempo: the mix has no common grid, and mix-now has nothing to snap to.
    return isUsableTempo(masterBpm) ? kSampleRate * 60.0 / masterBpm : 0.0;
}

int MixPlayer::beatCount(int track) const
{
    if (track < 0 || static_cast<size_t>(track) >= tracks.size())
        return 0;
    const TrackAudio& audio = tracks[static_cast<size_t>(track)];
    // A tempo the renderer cannot place beats with counts no beats, as a tempo of 0 does.
    if (!hasTempo(audio))
        return 0;
    const double beatFrames = 60.0 / audio.bpm * audio.sampleRate;
    if (!(beatFrames > 0.0))
        return 0;
    const double firstBeat = std::isfinite(audio.firstBeatSec) ? audio.firstBeatSec : 0.0;
    const double n =
        std::floor((static_cast<double>(audio.frames()) - audio.sampleRate * firstBeat) / beatFrames);
    if (!(n >= 1.0))
        return 0;
    return n >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

void MixPlayer::start()
{
    if (started || queue.empty() || tracks.empty())
        return;
    const int first = trackAt(0);
    if (first < 0)
        return;
    started = true;
    // A tempo that is not a number would make the status text invalid; the renderer treats
    // it as no tempo anyway.
    const double firstBpm = tracks[static_cast<size_t>(first)].bpm;
    masterBpm = std::isfinite(firstBpm) ? firstBpm : 0.0;
    queuePos = 0;
    if (config.legMode)
    {
        currentBeat = 0;
        legStartFrame = 0;
        legStartBeat = 0;
    }
    else
    {
        const int mixIn = mixInBeats[static_cast<size_t>(first)];
        const uint64_t begin = framesDropped + bufferFrames();
        const size_t written = renderBeats(mixBuffer, tracks[static_cast<size_t>(first)], mixIn,
                                           config.introBeats, bufferFrames(), {});
        legStartFrame = 0;
        legStartBeat = mixIn;
        appendPlainLeg(begin, written, mixIn);
        currentBeat = mixIn + config.introBeats;
    }
    planNext();
    recentArtists.assign(1, analyses[static_cast<size_t>(first)].artist);
}

void MixPlayer::planNext()
{
    nextPlan = TransitionPlan();
    mixOutBeat = -1;
    if (!hasNextEntry() && !(config.autoDJ && trackAt(queuePos) >= 0 && pickNextTrack()))
        return;
    const int cur = trackAt(queuePos);
    const int next = trackAt(queuePos + 1);
    nextPlan = chooseTransition(analyses[static_cast<size_t>(cur)], analyses[static_cast<size_t>(next)],
                                TransitionType::structure, playerPlanOptions());
    // A track without a tempo has no beats to play up to: its transition comes at once,
    // and the renderer plays it whole in there.
    if (!hasTempo(tracks[static_cast<size_t>(cur)]))
    {
        mixOutBeat = currentBeat;
        return;
    }
    const int m = analyses[static_cast<size_t>(cur)].mix_out_beat;
    const long long b = m >= 1
                            ? static_cast<long long>(m) - config.preBeats
                            : static_cast<long long>(beatCount(cur)) - nextPlan.windowBeats - config.preBeats;
    // A render position before beat 0 (an incoming mixed in far before its first beat) must
    // not read as "no next transition".
    mixOutBeat = (b >= 0 && b > currentBeat) ? static_cast<int>(b) : std::max(currentBeat, 0);
}

bool MixPlayer::pickNextTrack()
{
    if (tracks.size() < 2)
        return false;
    const int cur = trackAt(queuePos);
    if (cur < 0)
        return false;
    std::vector<const TrackAnalysis*> candidates;
    std::vector<int> candidateTracks;
    for (size_t i = 0; i < analyses.size(); ++i)
    {
        if (static_cast<int>(i) == cur)
            continue;
        candidates.push_back(&analyses[i]);
        candidateTracks.push_back(static_cast<int>(i));
    }
    const std::vector<RankedTrack> ranked =
        rankNextTracks(analyses[static_cast<size_t>(cur)], candidates, recentArtists, 0.1);
    if (ranked.empty())
        return false;
    // The ranking answers record pointers; map the winner back to its track index.
    for (size_t i = 0; i < candidates.size(); ++i)
        if (candidates[i] == ranked.front().analysis)
        {
            queue.push_back(candidateTracks[i]);
            return true;
        }
    return false;
}

double MixPlayer::bufferedSeconds() const
{
    const uint64_t held = bufferFrames();
    const uint64_t used = framesConsumed > framesDropped ? framesConsumed - framesDropped : 0;
    return held > used ? static_cast<double>(held - used) / kSampleRate : 0.0;
}

void MixPlayer::appendPlainLeg(uint64_t startFrame, size_t frames, int beat)
{
    Leg leg;
    leg.startFrame = startFrame;
    leg.endFrame = startFrame + frames;
    leg.isTransition = false;
    leg.queuePos = static_cast<int>(queuePos);
    leg.beat = beat;
    leg.legStartFrame = legStartFrame;
    leg.legStartBeat = legStartBeat;
    leg.legQueuePos = static_cast<int>(queuePos);
    legs.push_back(leg);
}

PieceJoin MixPlayer::joinAtBufferEnd() const
{
    // The next piece of the current track joins the buffer's end when its previous piece ends
    // there (a leg of it, or the transition that brought it in) and the frames it cross-fades
    // have not been handed out yet; after a skip or a mix-now it starts afresh.
    if (legs.empty())
        return PieceJoin::fresh;
    const Leg& last = legs.back();
    const int position = static_cast<int>(queuePos);
    const bool sameTrack = last.isTransition ? last.incomingQueuePos == position : last.queuePos == position;
    const uint64_t end = framesDropped + bufferFrames();
    const bool unplayed = framesConsumed + pieceJoinFrames <= end;
    return sameTrack && last.endFrame == end && unplayed ? PieceJoin::continues : PieceJoin::fresh;
}

void MixPlayer::trimConsumed()
{
    if (framesConsumed <= framesDropped)
        return;
    if (framesConsumed - framesDropped <= kTrimThresholdFrames)
        return;
    // Keep the leg that holds the playhead whole: mix-now goes back to a beat boundary in
    // it (or to its window start), and that audio must still be in the buffer.
    uint64_t cut = framesConsumed;
    for (auto it = legs.rbegin(); it != legs.rend(); ++it)
        if (it->startFrame <= framesConsumed)
        {
            cut = std::min(cut, it->startFrame);
            break;
        }
    if (cut <= framesDropped)
        return;
    const uint64_t k = cut - framesDropped;
    mixBuffer.erase(mixBuffer.begin(), mixBuffer.begin() + static_cast<std::ptrdiff_t>(2 * k));
    framesDropped = cut;
    legs.erase(std::remove_if(legs.begin(), legs.end(),
                              [this](const Leg& leg) { return leg.endFrame <= framesDropped; }),
               legs.end());
}

bool MixPlayer::renderNextLeg()
{
    if (!config.legMode)
        return renderNextTransition();

    const int cur = trackAt(queuePos);
    if (cur < 0)
    {
        finished = true;
        return false;
    }
    int n = 0;
    if (mixOutBeat >= 0)
    {
        const long long gap = static_cast<long long>(mixOutBeat) - currentBeat;
        if (gap <= 0)
            return renderNextTransition();
        n = static_cast<int>(std::min<long long>(gap, kMaxLegBeats));
    }
    else
    {
        const int total = beatCount(cur);
        const TrackAudio& audio = tracks[static_cast<size_t>(cur)];
        if (!hasTempo(audio) && queuePos == 0 && currentBeat == 0 && legs.empty())
        {
            // A mix of one track without a tempo: it has no beats, so it plays whole.
            const uint64_t begin = framesDropped + bufferFrames();
            const size_t first = static_cast<size_t>(firstFrameWithoutTempo(audio));
            mixBuffer.insert(mixBuffer.end(), audio.samples.begin() + static_cast<std::ptrdiff_t>(2 * first),
                             audio.samples.end());
            appendPlainLeg(begin, audio.frames() - first, 0);
            currentBeat = 1;
            finished = true;
            return true;
        }
        if (currentBeat >= total)
        {
            finished = true;
            return false;
        }
        n = std::min(total - currentBeat, kMaxLegBeats);
    }

    const uint64_t begin = framesDropped + bufferFrames();
    const size_t written = renderLeg(mixBuffer, tracks[static_cast<size_t>(cur)], currentBeat, n, masterBpm,
                                     bufferFrames(), config.stretcherKind, joinAtBufferEnd());
    appendPlainLeg(begin, written, currentBeat);
    currentBeat += n;
    if (mixOutBeat < 0 && currentBeat >= beatCount(cur))
        finished = true;
    return true;
}

bool MixPlayer::renderNextTransition(int leadBeats, int postBeats)
{
    if (config.maxTransitions >= 1 && reports.size() >= static_cast<size_t>(config.maxTransitions))
    {
        finished = true;
        return false;
    }
    if (trackAt(queuePos) < 0 || (!hasNextEntry() && !(config.autoDJ && pickNextTrack())))
    {
        finished = true;
        return false;
    }
    const int cur = trackAt(queuePos);
    const int next = trackAt(queuePos + 1);
    const TransitionPlan plan =
        chooseTransition(analyses[static_cast<size_t>(cur)], analyses[static_cast<size_t>(next)],
                         TransitionType::structure, playerPlanOptions());

    TransitionReport report;
    report.index = static_cast<int>(reports.size());
    const uint64_t begin = framesDropped + bufferFrames();
    const int resumeBeat =
        renderTransition(mixBuffer, tracks[static_cast<size_t>(cur)], currentBeat,
                         tracks[static_cast<size_t>(next)], mixInBeats[static_cast<size_t>(next)], leadBeats,
                         postBeats, plan, 0.0, masterBpm, report, config.stretcherKind, joinAtBufferEnd());
    const int windowBeats = report.window_beats;
    reports.push_back(std::move(report));

    const TransitionGeometry geometry =
        transitionGeometry(tracks[static_cast<size_t>(cur)], currentBeat, tracks[static_cast<size_t>(next)],
                           leadBeats, windowBeats, masterBpm);
    const uint64_t leadFrames = geometry.leadFrames;
    const uint64_t windowFrames = geometry.windowFrames;
    Leg leg;
    leg.startFrame = begin;
    leg.endFrame = framesDropped + bufferFrames();
    leg.isTransition = true;
    leg.queuePos = static_cast<int>(queuePos);
    leg.beat = currentBeat;
    leg.legStartFrame = legStartFrame;
    leg.legStartBeat = legStartBeat;
    leg.legQueuePos = static_cast<int>(queuePos);
    leg.windowStartFrame = begin + leadFrames;
    leg.windowFrames = windowFrames;
    leg.incomingBeat = mixInBeats[static_cast<size_t>(next)];
    leg.incomingQueuePos = static_cast<int>(queuePos) + 1;
    leg.reportIndex = static_cast<int>(reports.size()) - 1;
    legs.push_back(leg);

    // An incoming without a tempo was played whole; a position above beat 0 tells the
    // renderer so, whatever its mix-in beat.
    currentBeat = hasTempo(tracks[static_cast<size_t>(next)]) ? resumeBeat : std::max(resumeBeat, 1);
    queuePos += 1;
    legStartFrame = leg.windowStartFrame;
    legStartBeat = mixInBeats[static_cast<size_t>(next)];

    recentArtists.push_back(analyses[static_cast<size_t>(next)].artist);
    if (recentArtists.size() > 3)
        recentArtists.erase(recentArtists.begin());

    planNext();
    return true;
}

bool MixPlayer::locateLeg(uint64_t frame, LegLocation& location) const
{
    const double beatFrames = masterBeatFrames();
    if (legs.empty() || !started || !(beatFrames > 0.0))
        return false;
    const Leg* leg = nullptr;
    for (auto it = legs.rbegin(); it != legs.rend(); ++it)
        if (it->startFrame <= frame)
        {
            leg = &*it;
            break;
        }
    if (leg == nullptr)
        return false;

    if (leg->isTransition && frame >= leg->windowStartFrame)
    {
        if (frame < leg->windowStartFrame + leg->windowFrames)
        {
            location.frame = leg->windowStartFrame;
            location.queuePos = leg->queuePos;
            location.beat =
                leg->beat + static_cast<int>(std::llround(
                                static_cast<double>(leg->windowStartFrame - leg->startFrame) / beatFrames));
            location.legStartFrame = leg->legStartFrame;
            location.legStartBeat = leg->legStartBeat;
            location.inIncoming = false;
            return true;
        }
        const double j =
            std::max(0.0, std::floor(static_cast<double>(frame - leg->windowStartFrame) / beatFrames));
        location.frame = leg->windowStartFrame + nearestFrames(j * beatFrames);
        location.queuePos = leg->incomingQueuePos;
        location.beat = leg->incomingBeat + static_cast<int>(j);
        location.legStartFrame = leg->windowStartFrame;
        location.legStartBeat = leg->incomingBeat;
        location.inIncoming = true;
        return true;
    }
    const double j = std::max(0.0, std::floor(static_cast<double>(frame - leg->startFrame) / beatFrames));
    location.frame = leg->startFrame + nearestFrames(j * beatFrames);
    location.queuePos = leg->queuePos;
    location.beat = leg->beat + static_cast<int>(j);
    location.legStartFrame = leg->legStartFrame;
    location.legStartBeat = leg->legStartBeat;
    location.inIncoming = false;
    return true;
}

bool MixPlayer::mixNow()
{
    if (!started || finished || !config.legMode)
        return false;
    if (!hasNextEntry() && !config.autoDJ)
        return false;
    if (framesConsumed <= framesDropped)
        return false;
    LegLocation loc;
    if (!locateLeg(framesConsumed, loc))
        return false;
    // The boundary must still be held in the buffer (trimming keeps the playhead's leg).
    if (loc.frame < framesDropped || loc.frame > framesDropped + bufferFrames())
        return false;
    const int located = loc.queuePos >= 0 ? trackAt(static_cast<size_t>(loc.queuePos)) : -1;
    if (located < 0)
        return false;
    // A track without a tempo has no beat boundaries to cut at.
    if (!hasTempo(tracks[static_cast<size_t>(located)]))
        return false;

    mixBuffer.resize(static_cast<size_t>(2 * (loc.frame - framesDropped)));
    framesConsumed = loc.frame;

    int lowestDroppedReport = -1;
    std::vector<Leg> kept;
    kept.reserve(legs.size());
    for (const Leg& leg : legs)
    {
        bool drop = leg.startFrame >= loc.frame;
        if (!drop && leg.endFrame > loc.frame && leg.isTransition && !loc.inIncoming)
            drop = true;
        if (drop)
        {
            if (leg.isTransition && leg.reportIndex >= 0 &&
                (lowestDroppedReport < 0 || leg.reportIndex < lowestDroppedReport))
                lowestDroppedReport = leg.reportIndex;
            continue;
        }
        Leg copy = leg;
        if (copy.endFrame > loc.frame)
            copy.endFrame = loc.frame;
        kept.push_back(copy);
    }
    legs = std::move(kept);
    if (lowestDroppedReport >= 0 && static_cast<size_t>(lowestDroppedReport) < reports.size())
        reports.resize(static_cast<size_t>(lowestDroppedReport));

    queuePos = static_cast<size_t>(loc.queuePos);
    currentBeat = loc.beat;
    legStartFrame = loc.legStartFrame;
    legStartBeat = loc.legStartBeat;

    planNext();
    return renderNextTransition(0, config.postBeats);
}

bool MixPlayer::skipNow()
{
    if (!started || finished)
        return false;
    if (trackAt(queuePos) < 0)
        return false;
    if (!hasNextEntry() && !(config.autoDJ && pickNextTrack()))
        return false;
    mixBuffer.clear();
    legs.clear();
    framesConsumed = 0;
    framesDropped = 0;
    legStartFrame = 0;
    legStartBeat = 0;
    return renderNextTransition(kSkipLeadBeats, config.postBeats);
}

size_t MixPlayer::pullFrames(float* out, size_t frames)
{
    const auto began = std::chrono::steady_clock::now();
    if (!started)
        return 0;

    if (config.legMode)
    {
        if (!finished && bufferedSeconds() < config.aheadSeconds)
        {
            const bool wasEmpty = mixBuffer.empty();
            // The first pull after a start has nothing at all: render a second piece so the
            // first pull does not already run short.
            if (renderNextLeg() && wasEmpty && !finished && bufferedSeconds() < config.aheadSeconds)
                renderNextLeg();
        }
    }
    else
    {
        for (int calls = 0; calls < 2 && !finished && bufferedSeconds() < config.aheadSeconds; ++calls)
            if (!renderNextTransition())
                break;
    }

    trimConsumed();

    const uint64_t offset = framesConsumed > framesDropped ? framesConsumed - framesDropped : 0;
    const uint64_t held = bufferFrames();
    const uint64_t available = held > offset ? held - offset : 0;
    const size_t m = static_cast<size_t>(std::min<uint64_t>(frames, available));
    const float* source = mixBuffer.data() + 2 * offset;
    for (size_t i = 0; i < 2 * m; ++i)
        out[i] = softClip(source[i]);
    framesConsumed += m;

    const auto elapsed = std::chrono::steady_clock::now() - began;
    const double ms =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
        1000000.0;
    maxPullMs = std::max(maxPullMs, ms);
    return m;
}

std::string MixPlayer::statusJson() const
{
    const int cur = trackAt(queuePos);
    const int next = cur >= 0 ? trackAt(queuePos + 1) : -1;
    const std::string& currentName = cur >= 0 ? tracks[static_cast<size_t>(cur)].name : std::string();
    const std::string& nextName = next >= 0 ? tracks[static_cast<size_t>(next)].name : std::string();
    const std::string lastType = reports.empty() ? std::string() : reports.back().type;
    const int lastWindow = reports.empty() ? 0 : reports.back().window_beats;

    const auto format =
        [&](const std::string& curText, const std::string& nextText, const std::string& typeText)
    {
        return formatText("{\"current\": \"%s\", \"next\": \"%s\", \"queue_pos\": %zu, \"queue_len\": %zu, "
                          "\"buffered_ahead_sec\": %.2f, \"transitions_rendered\": %zu, \"last_transition\": "
                          "\"%s\", \"last_window_beats\": %d, \"finished\": %s, \"max_pull_ms\": %.1f, "
                          "\"master_bpm\": %.3f, \"leg_start_frame\": %zu, \"leg_start_beat\": %d}",
                          curText.c_str(), nextText.c_str(), queuePos, queue.size(), bufferedSeconds(),
                          reports.size(), typeText.c_str(), lastWindow, finished ? "true" : "false",
                          maxPullMs, masterBpm, static_cast<size_t>(legStartFrame), legStartBeat);
    };
    // Everything but the names has a bounded length; the names share what is left of the
    // 1599 bytes and are cut at a character boundary when they do not fit.
    const std::string typeText = escapeJsonText(lastType, 64);
    const size_t fixed = format("", "", typeText).size();
    const size_t budget = fixed < kMaxStatusBytes ? kMaxStatusBytes - fixed : 0;
    std::string curText;
    std::string nextText;
    escapeJsonPair(currentName, nextName, budget, curText, nextText);
    return format(curText, nextText, typeText);
}
} // namespace sarvel
