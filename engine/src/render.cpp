#include "sarvel/render.h"

#include "sarvel/effects.h"
#include "sarvel/time_stretcher.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>

namespace sarvel
{
namespace
{
constexpr double kOutputRate = 44100.0;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kUnityDistance = 1e-9;
constexpr int kMaxChunkBeats = 16;
constexpr int kMaxSpanBeats = 1 << 24;

// Tempos outside this range are not music: below it a 16-beat leg at the master tempo
// needs hundreds of megabytes (a beat of a minute at 1 BPM), and pairs at the ends drive the
// stretcher at ratios it warns about. Such a track is handled like one without a tempo.
constexpr double kMinUsableBpm = 10.0;
constexpr double kMaxUsableBpm = 1000.0;

// The beat length used to size a transition when neither the master nor either track has
// a usable tempo (120 BPM).
constexpr double kFallbackBeatFrames = kOutputRate * 60.0 / 120.0;

// Sync loop constants: how far a beat may lie beyond a block's source start and still be
// measured from it, the error above which the loop jumps instead of steering, the gains
// and the limits of the steering.
constexpr double kMeasureReach = 2048.0;
constexpr double kJumpThreshold = 0.07;
constexpr double kProportionalGain = 0.25;
constexpr double kIntegralGain = 0.08;
constexpr double kIntegralLimit = 0.02;
constexpr double kRateLimit = 0.02;

constexpr double kChopGains[] = {1.0, 0.8, 0.65, 0.5, 0.38, 0.28};
constexpr int kLastChopGain = 5;
constexpr size_t kSweepBlock = 256;
constexpr double kSweepQ = 0.707;

// Output frames a fresh stretcher renders and throws away before the first frame a piece
// keeps: its start-up (the library's first analysis windows over the silence it was primed
// with, the vocoder's first frames that no window overlaps yet) stays out of the mix, so a
// piece starts in the same steady state as the middle of one.
constexpr size_t kPreRollFrames = 4096;
// The largest gain the cross-fade between two pieces gives either side (see blendHead).
constexpr double kMaxJoinBoost = 2.0;

// llround that cannot overflow: NaN gives 0, values beyond the 64-bit range are clamped.
long long nearest(double x)
{
    if (std::isnan(x))
        return 0;
    constexpr double kLimit = 9.0e18;
    return std::llround(std::clamp(x, -kLimit, kLimit));
}

// A frame count derived from beats; never negative.
size_t nearestCount(double x)
{
    const long long n = nearest(x);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// Source frames per beat, S; 0 for a track without a usable tempo.
double framesPerBeat(const TrackAudio& track)
{
    if (!isUsableTempo(track.bpm) || !std::isfinite(track.sampleRate) || track.sampleRate <= 0.0)
        return 0.0;
    return track.sampleRate * 60.0 / track.bpm;
}

// Master beat length in output frames, P; 0 without a usable master tempo.
double masterBeatFrames(double masterBpm)
{
    return isUsableTempo(masterBpm) ? kOutputRate * 60.0 / masterBpm : 0.0;
}

double firstBeatSeconds(const TrackAudio& track)
{
    return std::isfinite(track.firstBeatSec) ? track.firstBeatSec : 0.0;
}

// Source frame of `beat` (a real number of beats); needs a usable tempo.
double sourceFrameOfBeat(const TrackAudio& track, double beat)
{
    return (beat * 60.0 / track.bpm + firstBeatSeconds(track)) * track.sampleRate;
}

// The frame a track without a usable tempo starts from: its first beat, inside the track.
long long firstFrameWithoutTempo(const TrackAudio& track)
{
    const double rate =
        std::isfinite(track.sampleRate) && track.sampleRate > 0.0 ? track.sampleRate : kOutputRate;
    const long long first = nearest(firstBeatSeconds(track) * rate);
    return std::clamp<long long>(first, 0, static_cast<long long>(track.frames()));
}

// The beat length a transition is measured in: the master beat, or without a master grid the
// beat of whichever track has a tempo, the outgoing first, since it plays unstretched then.
double transitionBeatFrames(const TrackAudio& out, const TrackAudio& in, double masterBpm)
{
    const double masterP = masterBeatFrames(masterBpm);
    const double sOut = framesPerBeat(out);
    const double sIn = framesPerBeat(in);
    return masterP > 0.0 ? masterP : sOut > 0.0 ? sOut : sIn > 0.0 ? sIn : kFallbackBeatFrames;
}

void growTo(std::vector<float>& buffer, size_t frames)
{
    if (buffer.size() < frames * 2)
        buffer.resize(frames * 2, 0.0f);
}

// `count` frames of the track starting at source frame `first`; frames outside the track
// read as silence.
std::vector<float> readFrames(const TrackAudio& track, long long first, size_t count)
{
    std::vector<float> block(count * 2, 0.0f);
    const long long trackFrames = static_cast<long long>(track.frames());
    if (first >= trackFrames)
        return block;
    const long long from = std::max<long long>(first, 0);
    const long long to =
        first + static_cast<long long>(std::min<size_t>(count, static_cast<size_t>(trackFrames - first)));
    for (long long f = from; f < to; ++f)
    {
        const size_t i = static_cast<size_t>(f - first);
        block[2 * i] = track.samples[2 * static_cast<size_t>(f)];
        block[2 * i + 1] = track.samples[2 * static_cast<size_t>(f) + 1];
    }
    return block;
}

// `count` frames of the track from source frame `first`, as readFrames gives them, for a stretcher
// to read: the track's own samples when it holds them all, so the common case copies nothing.
class SourceFrames
{
  public:
    SourceFrames(const TrackAudio& track, long long first, size_t count) : count_(count)
    {
        if (first >= 0 && static_cast<size_t>(first) <= track.frames() &&
            count <= track.frames() - static_cast<size_t>(first))
            view_ = track.samples.data() + 2 * static_cast<size_t>(first);
        else
            copy_ = readFrames(track, first, count);
    }
    const float* data() const { return view_ != nullptr ? view_ : copy_.data(); }
    size_t frames() const { return count_; }

  private:
    size_t count_ = 0;
    const float* view_ = nullptr;
    std::vector<float> copy_;
};

void addInto(std::vector<float>& mix, size_t destFrame, const std::vector<float>& block)
{
    growTo(mix, destFrame + block.size() / 2);
    float* dest = mix.data() + 2 * destFrame;
    for (size_t i = 0; i < block.size(); ++i)
        dest[i] += block[i];
}

std::unique_ptr<TimeStretcher> makeStretcher(int kind, const SourceFrames& source, double rate,
                                             size_t outputFrames)
{
    std::unique_ptr<TimeStretcher> stretcher(makeTimeStretcher(kind, 2, kOutputRate));
    stretcher->setSource(source.data(), source.frames());
    stretcher->setRate(rate);
    stretcher->setOutputLength(outputFrames);
    return stretcher;
}

// The stretcher's finished output, cut or extended with silence to exactly `frames`.
std::vector<float> finishedOutput(TimeStretcher& stretcher, size_t frames)
{
    stretcher.finish();
    std::vector<float> block = stretcher.takeOutput();
    block.resize(frames * 2, 0.0f);
    return block;
}

// One stretcher over `source` at `rate`, run to the end: exactly `outputFrames` frames.
std::vector<float> stretchBlock(int kind, const SourceFrames& source, double rate, size_t outputFrames)
{
    // An output length of 0 would tell the stretcher "no limit", and an empty source
    // gives nothing to stretch; both come out as silence without a stretcher.
    if (outputFrames == 0 || source.frames() == 0)
        return std::vector<float>(outputFrames * 2, 0.0f);
    auto stretcher = makeStretcher(kind, source, rate, outputFrames);
    while (stretcher->processBlock())
    {
    }
    return finishedOutput(*stretcher, outputFrames);
}

// Where a piece at unity ratio reads the track: from `head` frames before beat `startBeat`, the
// head and then nearest(beats × S) frames.
struct UnitySpan
{
    long long first = 0;
    size_t count = 0; // after the head
};
UnitySpan unitySpan(const TrackAudio& track, double startBeat, int beats, double S, size_t head)
{
    return {nearest(sourceFrameOfBeat(track, startBeat)) - static_cast<long long>(head),
            nearestCount(beats * S)};
}

// `head` frames of the track just before beat `startBeat` followed by `beats` beats from it,
// at the master tempo: nearest(beats × S) frames copied at unity ratio, else nearest(beats × P)
// frames of a stretcher that first renders kPreRollFrames more and drops them. The head stands
// for the same source positions as the last frames of a piece that ends at `startBeat`.
std::vector<float> renderPiece(const TrackAudio& track, double startBeat, int beats, double S, double P,
                               int kind, size_t head)
{
    const double from = sourceFrameOfBeat(track, startBeat);
    const double ratio = S / P;
    if (std::fabs(ratio - 1.0) < kUnityDistance)
    {
        const UnitySpan span = unitySpan(track, startBeat, beats, S, head);
        return readFrames(track, span.first, head + span.count);
    }
    const size_t frames = nearestCount(beats * P);
    const size_t lead = kPreRollFrames + head;
    const double leadSource = static_cast<double>(lead) * ratio;
    const SourceFrames source(track, nearest(from - leadSource), nearestCount((beats + 2) * S + leadSource));
    std::vector<float> block = stretchBlock(kind, source, ratio, lead + frames);
    block.erase(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(2 * kPreRollFrames));
    return block;
}

// The frames of a piece's head that can be cross-faded: the join's length when the piece
// continues the piece of its track that ends at `destFrame` and the buffer holds it, else 0.
size_t headFrames(PieceJoin join, const std::vector<float>& mix, size_t destFrame)
{
    const bool held = destFrame >= pieceJoinFrames && mix.size() / 2 >= destFrame;
    return join == PieceJoin::continues && held ? pieceJoinFrames : 0;
}

// Cross-fades `head` frames that re-render the last frames before destFrame into the buffer,
// so that the piece ending at destFrame hands over to the one starting there without a step.
// Two renderings of the same source from different stretchers agree in their spectrum but not
// in the phases of their partials, so their sum can reinforce or cancel: the gains follow the
// measured correlation of the two, keeping the expected power level over the whole fade
// (a linear fade when they are in phase, an equal-power one when unrelated), with the boost
// limited where they nearly cancel.
void blendHead(std::vector<float>& mix, size_t destFrame, const float* head, size_t frames)
{
    if (frames == 0)
        return;
    float* dest = mix.data() + 2 * (destFrame - frames);
    double oldPower = 0.0, newPower = 0.0, cross = 0.0;
    bool same = true;
    for (size_t i = 0; i < 2 * frames; ++i)
    {
        same = same && dest[i] == head[i];
        oldPower += static_cast<double>(dest[i]) * dest[i];
        newPower += static_cast<double>(head[i]) * head[i];
        cross += static_cast<double>(dest[i]) * head[i];
    }
    if (same)
        return; // an unstretched copy continuing one: already seamless, kept sample for sample
    const double steps = static_cast<double>(frames + 1);
    for (size_t i = 0; i < frames; ++i)
    {
        const double x = static_cast<double>(i + 1) / steps;
        const double wanted = (1.0 - x) * oldPower + x * newPower;
        const double made = (1.0 - x) * (1.0 - x) * oldPower + x * x * newPower + 2.0 * x * (1.0 - x) * cross;
        const double k =
            made > wanted / (kMaxJoinBoost * kMaxJoinBoost) ? std::sqrt(wanted / made) : kMaxJoinBoost;
        const float a = static_cast<float>((1.0 - x) * k);
        const float b = static_cast<float>(x * k);
        dest[2 * i] = a * dest[2 * i] + b * head[2 * i];
        dest[2 * i + 1] = a * dest[2 * i + 1] + b * head[2 * i + 1];
    }
}

// Adds a piece that begins with `head` frames from before destFrame (see blendHead).
void joinInto(std::vector<float>& mix, size_t destFrame, const float* piece, size_t frames, size_t head)
{
    growTo(mix, destFrame - head + frames);
    blendHead(mix, destFrame, piece, std::min(head, frames));
    float* dest = mix.data() + 2 * destFrame;
    for (size_t i = 2 * head; i < 2 * frames; ++i)
        dest[i - 2 * head] += piece[i];
}

void joinInto(std::vector<float>& mix, size_t destFrame, const std::vector<float>& piece, size_t head)
{
    joinInto(mix, destFrame, piece.data(), piece.size() / 2, head);
}

int limitWindow(int windowBeats)
{
    if (windowBeats <= 0)
        return 6;
    if (windowBeats <= 2)
        return 2;
    return std::min(windowBeats, 16);
}

// The beat-synced incoming block (see the sync loop in renderTransition's contract).
std::vector<float> renderSyncedIncoming(const TrackAudio& in, double sourceStart, int w, int post, double sIn,
                                        double P, double disturbBeats, TransitionReport& report, int kind)
{
    const double rateCenter = sIn / P;
    report.rate_center = rateCenter;
    const size_t inFrames = nearestCount((w + post) * P);
    const size_t sourceFrames = nearestCount((w + post + 2) * sIn);
    const SourceFrames source(in, nearest(sourceStart), sourceFrames);
    if (inFrames == 0 || source.frames() == 0)
    {
        report.rate_final = rateCenter;
        report.jump_corrections = 0;
        return std::vector<float>(inFrames * 2, 0.0f);
    }
    auto stretcher = makeStretcher(kind, source, rateCenter, inFrames);

    const double lo = rateCenter - kRateLimit;
    const double hi = rateCenter + kRateLimit;
    const int lastBeat = w + post;
    int k = 1;
    double integral = 0.0;
    int jumps = 0;
    double last = 0.0;

    while (stretcher->processBlock())
    {
        const double s0 = stretcher->blockSourceFrame();
        const double o0 = static_cast<double>(stretcher->blockOutputFrame());
        const double r = stretcher->blockRatio();
        while (k <= lastBeat)
        {
            const double d = (k - disturbBeats) * sIn;
            if (d < s0)
            {
                ++k; // passed unmeasured
                continue;
            }
            if (d >= s0 + kMeasureReach)
                break; // a later block will reach it
            if (k > w)
            {
                ++k; // the post part is not measured
                continue;
            }
            const double err = ((d - s0) * r + o0 - k * P) / P;
            const double e = err - std::floor(err + 0.5);
            const bool jumped = std::fabs(e) > kJumpThreshold;
            double rate;
            if (jumped)
            {
                ++jumps;
                rate = rateCenter + integral;
            }
            else
            {
                integral = std::clamp(integral + kIntegralGain * e, -kIntegralLimit, kIntegralLimit);
                rate = rateCenter + kProportionalGain * e + integral;
            }
            rate = std::clamp(rate, lo, hi);
            report.beat_errors.push_back(BeatError{k, err, rate, jumped});
            report.max_abs_error_beats = std::max(report.max_abs_error_beats, std::fabs(err));
            if (jumped)
            {
                ++report.jump_corrections;
                // A late beat (e > 0) moves the source forward.
                stretcher->jump(e * sIn);
            }
            stretcher->setRate(rate);
            last = rate;
            ++k;
        }
    }
    std::vector<float> block = finishedOutput(*stretcher, inFrames);
    report.rate_final = last > 0.0 ? last : rateCenter;
    report.jump_corrections = jumps;
    return block;
}

// Filters `count` frames in blocks of 256, the cutoff moving exponentially from startHz
// to endHz over `span` frames; one filter keeps its history across the blocks.
void sweepFilter(StereoBiquad& filter, float* frames, size_t count, size_t span, double startHz, double endHz,
                 bool lowPass)
{
    for (size_t k = 0; k < count; k += kSweepBlock)
    {
        const double exponent = span > 1 ? static_cast<double>(k) / static_cast<double>(span - 1) : 0.0;
        const double cutoff = startHz * std::pow(endHz / startHz, exponent);
        if (lowPass)
            designLowPassPair(filter, cutoff, kSweepQ, kOutputRate);
        else
            designHighPassPair(filter, cutoff, kSweepQ, kOutputRate);
        filterStereoBlock(filter, frames + 2 * k, std::min(kSweepBlock, count - k));
    }
}
} // namespace

bool isUsableTempo(double bpm)
{
    return std::isfinite(bpm) && bpm >= kMinUsableBpm && bpm <= kMaxUsableBpm;
}

size_t renderBeats(std::vector<float>& mix, const TrackAudio& track, int startBeat, int beats,
                   size_t destFrame, const std::vector<float>& gain)
{
    const double S = framesPerBeat(track);
    if (S <= 0.0)
        return 0; // without a tempo the track has no beats to copy
    const size_t count = nearestCount(beats * S);
    if (count == 0)
        return 0;
    growTo(mix, destFrame + count);

    const long long first = nearest(sourceFrameOfBeat(track, startBeat));
    const long long trackFrames = static_cast<long long>(track.frames());
    const long long from = std::clamp<long long>(-first, 0, static_cast<long long>(count));
    const long long to = std::clamp<long long>(trackFrames - first, 0, static_cast<long long>(count));
    float* dest = mix.data() + 2 * destFrame;
    for (long long i = from; i < to; ++i)
    {
        const size_t src = static_cast<size_t>(first + i);
        // Frames past a short gain vector keep full level.
        const float g = static_cast<size_t>(i) < gain.size() ? gain[static_cast<size_t>(i)] : 1.0f;
        dest[2 * i] += track.samples[2 * src] * g;
        dest[2 * i + 1] += track.samples[2 * src + 1] * g;
    }
    return count;
}

size_t renderLeg(std::vector<float>& mix, const TrackAudio& track, int startBeat, int beats, double masterBpm,
                 size_t destFrame, int stretcherKind, PieceJoin join)
{
    if (beats <= 0)
        return 0;
    const double S = framesPerBeat(track);
    if (S <= 0.0)
        return 0;
    const double P = masterBeatFrames(masterBpm);
    const size_t head = headFrames(join, mix, destFrame);
    // Without a master grid there is nothing to stretch to: the track plays at its own tempo.
    if (P <= 0.0 || std::fabs(S / P - 1.0) < kUnityDistance)
    {
        // The piece is the track's own frames (renderPiece at unity), joined without a copy.
        const UnitySpan span = unitySpan(track, startBeat, beats, S, head);
        const SourceFrames piece(track, span.first, head + span.count);
        joinInto(mix, destFrame, piece.data(), piece.frames(), head);
        return span.count;
    }

    // The chunks are put together in one block first, each cross-faded into the one before,
    // so that the leg then meets the buffer's own contents only at its head.
    std::vector<float> leg;
    size_t produced = 0;
    for (int done = 0; done < beats;)
    {
        const int m = std::min(kMaxChunkBeats, beats - done);
        const size_t chunkFrames = nearestCount(m * P);
        const size_t chunkHead = done == 0 ? head : pieceJoinFrames;
        std::vector<float> chunk =
            renderPiece(track, static_cast<double>(startBeat) + done, m, S, P, stretcherKind, chunkHead);
        if (done == 0)
            leg = std::move(chunk); // no second copy of the leg's first (usually only) chunk
        else
            joinInto(leg, head + produced, chunk, chunkHead);
        produced += chunkFrames;
        done += m;
    }
    joinInto(mix, destFrame, leg, head);
    return produced;
}

TransitionGeometry transitionGeometry(const TrackAudio& out, int outStartBeat, const TrackAudio& in, int leadBeats,
                                      int windowBeats, double masterBpm)
{
    const double P = transitionBeatFrames(out, in, masterBpm);
    TransitionGeometry geometry;
    geometry.windowFrames = nearestCount(limitWindow(windowBeats) * P);
    if (framesPerBeat(out) > 0.0)
    {
        geometry.leadFrames = nearestCount(std::clamp(leadBeats, 0, kMaxSpanBeats) * P);
        return geometry;
    }
    // A track without a tempo has no beats: it plays whole and unstretched. From beat 0 (the
    // first track of a mix) the outgoing block is the whole track with the window over its
    // last frames; from any later beat it came in as an incoming track, whose block already
    // carried it to its end, and nothing of it is left.
    geometry.outFirstFrame =
        outStartBeat <= 0 ? firstFrameWithoutTempo(out) : static_cast<long long>(out.frames());
    const size_t audible = out.frames() - static_cast<size_t>(geometry.outFirstFrame);
    geometry.leadFrames = audible > geometry.windowFrames ? audible - geometry.windowFrames : 0;
    return geometry;
}

int renderTransition(std::vector<float>& mix, const TrackAudio& out, int outStartBeat, const TrackAudio& in,
                     int inMixInBeat, int leadBeats, int postBeats, const TransitionPlan& plan,
                     double disturbBeats, double masterBpm, TransitionReport& report, int stretcherKind,
                     PieceJoin join)
{
    const size_t base = mix.size() / 2;
    // Bounded so that beat sums stay inside int; no caller comes near the bound.
    const int lead = std::clamp(leadBeats, 0, kMaxSpanBeats);
    const int post = std::clamp(postBeats, 0, kMaxSpanBeats);
    const int w = limitWindow(plan.windowBeats);
    const double disturb = std::isfinite(disturbBeats) ? disturbBeats : 0.0;

    const double sOut = framesPerBeat(out);
    const double sIn = framesPerBeat(in);
    const double masterP = masterBeatFrames(masterBpm);
    const double P = transitionBeatFrames(out, in, masterBpm);

    report.from = out.name;
    report.to = in.name;
    report.type = transitionTypeName(plan.type);
    report.mode = plan.type == TransitionType::purefade ? "purefade" : "beatmatched";
    report.window_beats = w;
    report.span_beats = static_cast<double>(lead) + w + post;
    report.fallback = false;

    const TransitionGeometry geometry = transitionGeometry(out, outStartBeat, in, lead, w, masterBpm);
    const size_t windowFrames = geometry.windowFrames;
    const size_t leadFrames = geometry.leadFrames;

    // Outgoing block: lead and window, and before them the head that joins the outgoing's
    // previous piece.
    std::vector<float> outBlock;
    std::vector<float> outHead;
    if (sOut > 0.0)
    {
        const size_t head = headFrames(join, mix, base);
        outBlock = renderPiece(out, outStartBeat, lead + w, sOut, P, stretcherKind, head);
        outBlock.resize((head + nearestCount((lead + w) * P)) * 2, 0.0f);
        outHead.assign(outBlock.begin(), outBlock.begin() + static_cast<std::ptrdiff_t>(2 * head));
        outBlock.erase(outBlock.begin(), outBlock.begin() + static_cast<std::ptrdiff_t>(2 * head));
    }
    else
    {
        outBlock = readFrames(out, geometry.outFirstFrame, leadFrames + windowFrames);
    }
    const size_t outFrames = outBlock.size() / 2;
    // Rounding can make lead + window one frame longer than the block; only frames that
    // exist are touched.
    const size_t windowInBlock = std::min(windowFrames, outFrames - std::min(leadFrames, outFrames));

    // Incoming block.
    std::vector<float> inBlock;
    const bool canAlign = sIn > 0.0 && sOut > 0.0 && masterP > 0.0 && sIn / P - kRateLimit > 0.0;
    if (plan.type != TransitionType::purefade && plan.sync && canAlign)
    {
        const double sourceStart = disturb * sIn + sourceFrameOfBeat(in, inMixInBeat);
        inBlock = renderSyncedIncoming(in, sourceStart, w, post, sIn, P, disturb, report, stretcherKind);
    }
    else
    {
        report.fallback = true;
        report.rate_center = 1.0;
        report.rate_final = 1.0;
        if (sIn > 0.0)
        {
            const double sourceStart = disturb * sIn + sourceFrameOfBeat(in, inMixInBeat);
            inBlock = readFrames(in, nearest(sourceStart), nearestCount((w + post) * sIn));
        }
        else
        {
            // Without a tempo the incoming plays whole and unstretched, from its first beat.
            const long long first = firstFrameWithoutTempo(in);
            inBlock = readFrames(in, first, in.frames() - static_cast<size_t>(first));
        }
    }
    const size_t inFrames = inBlock.size() / 2;

    // Window effect, on the unfaded outgoing.
    float* window = outBlock.data() + 2 * leadFrames;
    switch (plan.type)
    {
    case TransitionType::lowend:
    {
        StereoBiquad lowPass; // starts as a pass-through with zero history
        sweepFilter(lowPass, window, windowInBlock, windowFrames, plan.lowpassStartHz, plan.lowpassEndHz,
                    true);
        break;
    }
    case TransitionType::echo:
    {
        const size_t tail = nearestCount(plan.echoTailBeats * P);
        outBlock.resize((outFrames + tail) * 2, 0.0f);
        std::vector<float> wet(outBlock.begin() + 2 * leadFrames, outBlock.end());
        applyEcho(wet, 2, kOutputRate, plan.echoDelayBeats * P / kOutputRate, plan.echoFeedback,
                  plan.echoMix);
        std::copy(wet.begin(), wet.end(), outBlock.begin() + 2 * leadFrames);
        window = outBlock.data() + 2 * leadFrames;
        break;
    }
    case TransitionType::chop:
    {
        const size_t m = std::min(leadFrames, nearestCount(plan.chopBeats * P));
        const float* slice = outBlock.data() + 2 * (leadFrames - m);
        for (size_t i = 0; i < windowInBlock; ++i)
        {
            if (m == 0)
            {
                // Nothing before the window to repeat: the window is silent rather than
                // one frame held for its whole length.
                window[2 * i] = window[2 * i + 1] = 0.0f;
                continue;
            }
            const size_t repeat = std::min<size_t>(i / m, kLastChopGain);
            const double gain = kChopGains[repeat];
            const size_t s = i % m;
            window[2 * i] = static_cast<float>(slice[2 * s] * gain);
            window[2 * i + 1] = static_cast<float>(slice[2 * s + 1] * gain);
        }
        break;
    }
    case TransitionType::spinback:
    {
        const size_t m = std::min(leadFrames, nearestCount(plan.spinbackBeats * P));
        const size_t spinFrames = nearestCount(P);
        std::vector<float> spin;
        if (m > 0)
        {
            const std::vector<float> reversed = reverseFrames(outBlock.data() + 2 * (leadFrames - m), m, 2);
            std::vector<double> curve(spinFrames);
            for (size_t i = 0; i < spinFrames; ++i)
                curve[i] = 1.0 + 2.0 * static_cast<double>(i) / static_cast<double>(spinFrames);
            spin = varispeed(reversed.data(), m, 2, curve, spinFrames);
        }
        for (size_t i = 0; i < windowInBlock; ++i)
        {
            const bool spinning = i < spin.size() / 2;
            window[2 * i] = spinning ? spin[2 * i] : 0.0f;
            window[2 * i + 1] = spinning ? spin[2 * i + 1] : 0.0f;
        }
        break;
    }
    case TransitionType::brake:
    {
        std::vector<double> curve(windowInBlock);
        for (size_t i = 0; i < windowInBlock; ++i)
            curve[i] =
                1.0 + (plan.brakeEndRate - 1.0) * static_cast<double>(i) / static_cast<double>(windowFrames);
        const std::vector<float> braked = varispeed(window, windowInBlock, 2, curve, windowInBlock);
        std::copy(braked.begin(), braked.end(), window);
        break;
    }
    default:
        break;
    }

    // Fades.
    const bool hardcut = plan.type == TransitionType::hardcut;
    if (hardcut)
    {
        std::fill(window, window + 2 * windowInBlock, 0.0f);
    }
    else if (plan.type != TransitionType::chop && plan.type != TransitionType::spinback)
    {
        for (size_t i = 0; i < windowInBlock; ++i)
        {
            const double x = std::min(static_cast<double>(i) / static_cast<double>(windowFrames), 1.0);
            const float g = static_cast<float>(std::cos(x * kHalfPi));
            window[2 * i] *= g;
            window[2 * i + 1] *= g;
        }
    }
    const size_t fadeIn = std::min(windowFrames, inFrames);
    if (!hardcut)
    {
        for (size_t i = 0; i < fadeIn; ++i)
        {
            const float g = static_cast<float>(
                std::sin(static_cast<double>(i) / static_cast<double>(windowFrames) * kHalfPi));
            inBlock[2 * i] *= g;
            inBlock[2 * i + 1] *= g;
        }
    }

    if (plan.type == TransitionType::lowend)
    {
        StereoBiquad highPass;
        sweepFilter(highPass, inBlock.data(), fadeIn, fadeIn, plan.highpassStartHz, plan.highpassEndHz,
                    false);
    }

    // Mixing: the incoming enters at the window start.
    growTo(mix, std::max(base + outBlock.size() / 2, base + leadFrames + inFrames));
    blendHead(mix, base, outHead.data(), outHead.size() / 2);
    addInto(mix, base, outBlock);
    addInto(mix, base + leadFrames, inBlock);

    const long long next = static_cast<long long>(inMixInBeat) + w + post;
    return static_cast<int>(std::clamp<long long>(next, INT_MIN, INT_MAX));
}
} // namespace sarvel
