#pragma once

#include <cstdint>
#include <vector>

namespace testmusic
{
// Root mean square over every sample of frames fromFrame .. toFrame - 1 (clamped to the
// signal); 0 for an empty range. toFrame -1 means the end of the signal.
double rms(const std::vector<float>& interleaved, int channels = 2, int64_t fromFrame = 0,
           int64_t toFrame = -1);

// Largest magnitude of any sample.
float peak(const std::vector<float>& interleaved);

// Energy (sum of squares over all channels) of a stretch of signal, and of its part below
// a cutoff.
struct BandEnergy
{
    double low = 0.0;
    double total = 0.0;

    // low / total, 0 for silence.
    double share() const { return total > 0.0 ? low / total : 0.0; }
};

// Energy of frames fromFrame .. toFrame - 1 and of the same frames low-passed at `cutoffHz`
// by a fourth-order Butterworth filter (|H|² = 1 / (1 + (f / cutoff)^8)) that starts 0.1 s
// earlier (or at the start of the signal) so it has settled. toFrame -1 means the end.
BandEnergy bandEnergy(const std::vector<float>& interleaved, int channels = 2, int64_t fromFrame = 0,
                      int64_t toFrame = -1, double cutoffHz = 150.0);

// Tuning of detectOnsets. The defaults find kicks of synthesised songs and clicks of click
// trains, and ignore hi-hats, bass and chords.
struct OnsetOptions
{
    double highPassHz = 1500.0;   // onsets are looked for above this (fourth-order high-pass) ...
    double lowPassHz = 5000.0;    // ... and below this (fourth-order low-pass; 0: no upper limit)
    int windowFrames = 128;       // energy window that starts at a candidate
    int historyFrames = 1024;     // energy window just before it
    double riseRatio = 10.0;      // mean energy in the window over that in the history
    double relativeLevel = 0.01;  // window energy relative to the strongest one nearby (-20 dB)
    int64_t nearbyFrames = 44100; // what "nearby" means, each way (about)
    int64_t minGapFrames = 2205;  // an onset closer than this to the previous one is ignored
    double refineFraction = 0.2;  // the onset is the first sample this close to the peak
    double floor = 1e-10;         // mean energy per sample below which nothing counts
};

// Frames at which sharp onsets begin, in order. The channels are averaged; an onset is where
// the energy in the band rises riseRatio-fold over what came before and comes within
// relativeLevel of the strongest nearby, placed at the first sample of the high-passed signal
// near the peak that follows. On unprocessed synthesised kicks and click trains these are the
// exact frames of their first samples.
std::vector<int64_t> detectOnsets(const std::vector<float>& interleaved, int channels = 2,
                                  const OnsetOptions& options = {});

// One expected onset and the detected onset nearest to it.
struct OnsetMatch
{
    int64_t expected = 0;
    bool found = false; // a detected onset lies within maxDistance
    int64_t offset = 0; // detected - expected, when found
};

// For each expected frame, the nearest detected onset within maxDistance frames.
std::vector<OnsetMatch> matchOnsets(const std::vector<int64_t>& detected,
                                    const std::vector<int64_t>& expected, int64_t maxDistance);
} // namespace testmusic
