/*
 * Implements the measurements that tests make on interleaved float audio. rms and bandEnergy clamp
 * their frame range first and then sum squares in double; bandEnergy also starts its low-pass up
 * to 0.1 s before the range so the measured part comes from a settled filter. detectOnsets
 * averages the channels, filters them into a band and keeps a prefix sum of band energy, so any
 * window costs two lookups, then scans forward for windows that rise sharply over their history.
 * matchOnsets pairs each expected frame with the nearest detected one by binary search.
 */
#include "testmusic/measure.h"

#include "dsp.h"
#include "testmusic/song.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace testmusic
{
namespace
{
// The frame range [from, to) clamped to a signal of `frames` frames; to -1 is the end.
void clampRange(int64_t frames, int64_t& from, int64_t& to)
{
    // Example: frames 1000, from 1200, to -1 gives to = 1000 and from = 1000, an empty range; a
    // negative from becomes 0.
    if (to < 0 || to > frames)
        to = frames;
    from = std::max<int64_t>(0, std::min(from, to));
}

int64_t frameCount(const std::vector<float>& interleaved, int channels)
{
    // A channel count below 1 gives 0 frames, which avoids a division by zero; integer division
    // drops a trailing partial frame.
    return channels < 1 ? 0 : static_cast<int64_t>(interleaved.size() / static_cast<size_t>(channels));
}

// Long enough for the fourth-order low-pass at 150 Hz to forget its zero start.
constexpr int64_t kSettleFrames = kSampleRate / 10;
} // namespace

double rms(const std::vector<float>& interleaved, int channels, int64_t fromFrame, int64_t toFrame)
{
    clampRange(frameCount(interleaved, channels), fromFrame, toFrame);
    if (toFrame <= fromFrame)
        return 0.0;
    double sum = 0.0;
    const size_t begin = static_cast<size_t>(fromFrame) * channels;
    const size_t end = static_cast<size_t>(toFrame) * channels;
    for (size_t i = begin; i < end; ++i)
        sum += static_cast<double>(interleaved[i]) * interleaved[i];
    // The mean is taken over every sample of every channel, not per frame.
    return std::sqrt(sum / static_cast<double>(end - begin));
}

float peak(const std::vector<float>& interleaved)
{
    // Starts at 0, so an empty signal gives 0.
    float p = 0.0f;
    for (float s : interleaved)
        p = std::max(p, std::fabs(s));
    return p;
}

BandEnergy bandEnergy(const std::vector<float>& interleaved, int channels, int64_t fromFrame, int64_t toFrame,
                      double cutoffHz)
{
    BandEnergy e;
    clampRange(frameCount(interleaved, channels), fromFrame, toFrame);
    if (toFrame <= fromFrame)
        return e;
    // Filtering starts up to 4,410 frames early; those warm-up outputs are skipped by offsetting
    // the index by (fromFrame - start) × channels.
    const int64_t start = std::max<int64_t>(0, fromFrame - kSettleFrames);
    const std::vector<double> low =
        detail::filterFrames(interleaved, channels, start, toFrame, detail::butterworthLowPass(cutoffHz));
    const size_t skip = static_cast<size_t>(fromFrame - start) * channels;
    for (size_t i = skip; i < low.size(); ++i)
        e.low += low[i] * low[i];
    // total sums the unfiltered input over the same frames and channels as low.
    const size_t begin = static_cast<size_t>(fromFrame) * channels;
    const size_t end = static_cast<size_t>(toFrame) * channels;
    for (size_t i = begin; i < end; ++i)
        e.total += static_cast<double>(interleaved[i]) * interleaved[i];
    return e;
}

std::vector<int64_t> detectOnsets(const std::vector<float>& interleaved, int channels, const OnsetOptions& o)
{
    std::vector<int64_t> onsets;
    const int64_t n = frameCount(interleaved, channels);
    // A zero-length window or history would make the means below divide by zero.
    if (n == 0 || o.windowFrames < 1 || o.historyFrames < 1)
        return onsets;

    // Onsets are found in a band that holds much of a click and little of a hi-hat, and
    // placed on the high-passed signal alone, which has no lag at the onset. The running sum
    // gives window energies in O(1).
    std::vector<double> hp(static_cast<size_t>(n));
    std::vector<double> sum(static_cast<size_t>(n) + 1, 0.0);
    detail::Butterworth4 highPass = detail::butterworthHighPass(o.highPassHz);
    // The upper limit applies only for a cutoff above 0 and below 0.45 × 44,100 = 19,845 Hz;
    // otherwise the band is the high-passed signal alone and the 1 kHz low-pass is never run.
    const bool bandTop = o.lowPassHz > 0.0 && o.lowPassHz < 0.45 * kSampleRate;
    detail::Butterworth4 lowPass = detail::butterworthLowPass(bandTop ? o.lowPassHz : 1000.0);
    for (int64_t i = 0; i < n; ++i)
    {
        double mono = 0.0;
        for (int c = 0; c < channels; ++c)
            mono += interleaved[static_cast<size_t>(i) * channels + c];
        hp[i] = highPass.run(mono / channels);
        const double band = bandTop ? lowPass.run(hp[i]) : hp[i];
        // sum[i] holds the band energy of frames 0 .. i - 1, so sum[b] - sum[a] is the energy of
        // frames a .. b - 1.
        sum[i + 1] = sum[i] + band * band;
    }
    const auto windowEnergy = [&](int64_t at) { return sum[std::min(n, at + o.windowFrames)] - sum[at]; };

    // Strongest window per stretch of nearbyFrames; "nearby" is this stretch and the two
    // beside it.
    const int64_t stretch = std::max<int64_t>(1, o.nearbyFrames);
    // Ceiling division: n = 100,000 with a stretch of 44,100 gives 3 stretches.
    const int64_t stretches = (n + stretch - 1) / stretch;
    std::vector<double> strongest(static_cast<size_t>(stretches), 0.0);
    // Each window counts for the stretch it starts in, even when it reaches into the next stretch.
    for (int64_t i = 0; i < n; ++i)
        strongest[i / stretch] = std::max(strongest[i / stretch], windowEnergy(i));
    const auto nearbyMax = [&](int64_t at)
    {
        const int64_t s = at / stretch;
        double m = strongest[s];
        if (s > 0)
            m = std::max(m, strongest[s - 1]);
        if (s + 1 < stretches)
            m = std::max(m, strongest[s + 1]);
        return m;
    };

    int64_t i = 0;
    while (i < n)
    {
        const int64_t windowLength = std::min<int64_t>(o.windowFrames, n - i);
        const double energy = windowEnergy(i);
        const double mean = energy / static_cast<double>(windowLength);
        const int64_t historyStart = std::max<int64_t>(0, i - o.historyFrames);
        const double history =
            i > historyStart ? (sum[i] - sum[historyStart]) / static_cast<double>(i - historyStart) : 0.0;
        // At i = 0 the history is 0, so a signal that starts loud needs only a mean above
        // riseRatio × floor; adding floor keeps silence before an onset from dividing the rise
        // test by zero.
        if (mean > o.floor && energy >= o.relativeLevel * nearbyMax(i) &&
            mean > o.riseRatio * (history + o.floor))
        {
            // The window has just reached the onset: its first sample near the peak is it.
            const int64_t end = std::min<int64_t>(n, i + 2 * static_cast<int64_t>(o.windowFrames));
            // The peak is searched over two window lengths from i, clipped to the signal; ties
            // keep the earliest sample.
            int64_t top = i;
            for (int64_t k = i; k < end; ++k)
                if (std::fabs(hp[k]) > std::fabs(hp[top]))
                    top = k;
            int64_t onset = top;
            // Walking forward from i, the first sample that reaches refineFraction of the peak is
            // the onset; if none does, the onset stays at top.
            for (int64_t k = i; k <= top; ++k)
                if (std::fabs(hp[k]) >= o.refineFraction * std::fabs(hp[top]))
                {
                    onset = k;
                    break;
                }
            onsets.push_back(onset);
            // The onset is never before i, so the scan always moves forward, and candidates inside
            // the gap are never tested.
            i = onset + std::max<int64_t>(1, o.minGapFrames);
            continue;
        }
        ++i;
    }
    return onsets;
}

std::vector<OnsetMatch> matchOnsets(const std::vector<int64_t>& detected,
                                    const std::vector<int64_t>& expected, int64_t maxDistance)
{
    // With a sorted copy, lower_bound finds the first detected frame not below e, so the nearest
    // one is that frame or the one before it.
    std::vector<int64_t> sorted = detected;
    std::sort(sorted.begin(), sorted.end());
    std::vector<OnsetMatch> out;
    out.reserve(expected.size());
    for (int64_t e : expected)
    {
        OnsetMatch m;
        m.expected = e;
        const auto it = std::lower_bound(sorted.begin(), sorted.end(), e);
        int64_t best = 0;
        bool any = false;
        // When it is begin, both candidates are the same. A replacement needs a strictly smaller
        // distance, so ties keep the later frame: detected {90, 110} with e = 100 gives offset
        // +10.
        for (auto c : {it, it == sorted.begin() ? it : it - 1})
            if (c != sorted.end() && (!any || std::llabs(*c - e) < std::llabs(best - e)))
            {
                best = *c;
                any = true;
            }
        // An empty detected list leaves any false, so nothing is found; a distance equal to
        // maxDistance still counts as found.
        if (any && std::llabs(best - e) <= maxDistance)
        {
            m.found = true;
            m.offset = best - e;
        }
        out.push_back(m);
    }
    return out;
}
} // namespace testmusic
