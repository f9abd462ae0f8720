#include "testmusic/song.h"

#include "dsp.h"

#include <algorithm>
#include <cmath>

namespace testmusic
{
namespace
{
constexpr double kPi = 3.141592653589793;
constexpr double kLowBandHz = 150.0;
constexpr double kMinShare = 0.02;
constexpr double kMaxShare = 0.95;
constexpr int kBeatsPerBar = 4;
// Bar gains glide over this many frames just before each bar line, so the downbeat's kick
// starts at the new level and sustained notes do not click.
constexpr int64_t kGainGlideFrames = 256;
constexpr int64_t kEndFadeFrames = 441;
// RMS of a bar of energy 10 before the song is scaled to its peak level.
constexpr double kFullLevel = 0.1;
// Peak of a kick's click relative to the RMS of its bar.
constexpr double kClickPerLevel = 5.0;

// One chord of a progression: its root above the key root, and whether it is minor.
struct Chord
{
    int offset;
    bool minor;
};

// i–VI–III–VII, i–iv–VII–III; I–V–vi–IV, I–vi–IV–V.
constexpr Chord kMinorProgressions[2][4] = {{{0, true}, {8, false}, {3, false}, {10, false}},
                                            {{0, true}, {5, true}, {10, false}, {3, false}}};
constexpr Chord kMajorProgressions[2][4] = {{{0, false}, {7, false}, {9, true}, {5, false}},
                                            {{0, false}, {9, true}, {5, false}, {7, false}}};

double midiToHz(int note)
{
    return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}

int pitchClass(int pc)
{
    return ((pc % 12) + 12) % 12;
}

bool validTempo(double bpm)
{
    return std::isfinite(bpm) && bpm > 0.0;
}

double firstBeatOf(const SongParams& params)
{
    return std::isfinite(params.firstBeatSec) ? std::max(0.0, params.firstBeatSec) : 0.0;
}

int64_t songFrames(const SongParams& params)
{
    if (!validTempo(params.bpm))
        return 0;
    if (params.lengthSec > 0.0)
        return std::isfinite(params.lengthSec) ? std::llround(params.lengthSec * kSampleRate) : 0;
    if (params.lengthBeats <= 0)
        return 0;
    return beatFrame(params.bpm, firstBeatOf(params), params.lengthBeats);
}

double clampShare(double s)
{
    return std::fmin(std::fmax(s, kMinShare), kMaxShare);
}

// The events of a song, written into three stems: `low` holds what lies below 150 Hz (kick
// thump, bass), `high` the hi-hats and chords, and `clicks` the kicks' clicks at full scale.
class Arranger
{
  public:
    Arranger(const SongParams& params, int64_t frames)
        : low(static_cast<size_t>(frames) * kChannels, 0.0f),
          high(static_cast<size_t>(frames) * kChannels, 0.0f),
          clicks(static_cast<size_t>(frames) * kChannels, 0.0f), params_(params),
          firstBeat_(firstBeatOf(params)), frames_(frames), random_(params.seed)
    {
    }

    int64_t frameAt(double beat) const
    {
        return std::llround((beat * 60.0 / params_.bpm + firstBeat_) * kSampleRate);
    }

    void arrange(int beats)
    {
        const bool secondProgression = (random_.next() & 1u) != 0;
        const Chord* progression = params_.minor ? kMinorProgressions[secondProgression ? 1 : 0]
                                                 : kMajorProgressions[secondProgression ? 1 : 0];
        for (int b = 0; b < beats; ++b)
        {
            const double e = energyAtBeat(params_, b);
            const Chord chord = progression[(b / kBeatsPerBar) % 4];
            kick(frameAt(b));
            hats(b, e);
            bass(b, e, chord);
            chords(b, e, chord);
        }
    }

    std::vector<float> low;
    std::vector<float> high;
    std::vector<float> clicks;

  private:
    void kick(int64_t at)
    {
        static const float centre[kChannels] = {1.0f, 1.0f};
        detail::addClick(clicks, kChannels, at, 1.0f, centre);
        // A sine sweeping from 150 Hz down to 50 Hz: starts at phase 0, so it adds no step
        // of its own to the click's onset.
        const int64_t length = kSampleRate * 3 / 10;
        const int64_t fade = kSampleRate / 50;
        for (int64_t i = 0; i < length; ++i)
        {
            const int64_t f = at + i;
            if (f >= frames_)
                break;
            const double t = static_cast<double>(i) / kSampleRate;
            const double phase = 2.0 * kPi * (50.0 * t + 100.0 * 0.03 * (1.0 - std::exp(-t / 0.03)));
            double env = 0.8 * std::exp(-t / 0.09);
            if (i >= length - fade)
                env *= 0.5 - 0.5 * std::cos(kPi * static_cast<double>(length - i) / fade);
            const float v = static_cast<float>(env * std::sin(phase));
            low[static_cast<size_t>(f) * 2] += v;
            low[static_cast<size_t>(f) * 2 + 1] += v;
        }
    }

    void hats(int b, double e)
    {
        if (e >= 2.0)
            hat(frameAt(b + 0.5), 0.03, e >= 8.0 ? 0.04 : 0.025);
        if (e >= 5.0)
        {
            hat(frameAt(b + 0.25), 0.018, 0.012);
            hat(frameAt(b + 0.75), 0.018, 0.012);
        }
    }

    // High-passed noise with a 2 ms attack: far softer and slower than a kick's click, so
    // onset detection passes it over.
    void hat(int64_t at, double amplitude, double decaySec)
    {
        detail::Section hp = detail::highPassSection(7000.0, 0.707);
        const int64_t length = kSampleRate * 8 / 100;
        const int64_t attack = kSampleRate / 500;
        for (int64_t i = 0; i < length; ++i)
        {
            const double noise = hp.run(random_.bipolar());
            const int64_t f = at + i;
            if (f < 0 || f >= frames_)
                continue;
            const double t = static_cast<double>(i) / kSampleRate;
            double env = amplitude * std::exp(-t / decaySec) * (1.0 - static_cast<double>(i) / length);
            if (i < attack)
                env *= static_cast<double>(i) / attack;
            high[static_cast<size_t>(f) * 2] += static_cast<float>(0.8 * env * noise);
            high[static_cast<size_t>(f) * 2 + 1] += static_cast<float>(env * noise);
        }
    }

    void bass(int b, double e, const Chord& chord)
    {
        // Notes from E1 to D#2 (41 to 78 Hz), well inside the low band.
        const double hz = midiToHz(28 + pitchClass(params_.rootPitchClass + chord.offset - 4));
        static const double sinePartial[] = {1.0};
        static const float centre[2] = {1.0f, 1.0f};
        if (e < 3.0)
        {
            if (b % kBeatsPerBar == 0)
                note(low, b, 3.5, hz, 0.35, 0.008, 0.015, sinePartial, 1, centre);
        }
        else if (e < 6.0)
        {
            note(low, b + 0.5, 0.45, hz, 0.35, 0.008, 0.015, sinePartial, 1, centre);
        }
        else
        {
            note(low, b + 0.5, 0.3, hz, 0.35, 0.008, 0.015, sinePartial, 1, centre);
            note(low, b + 0.75, 0.2, hz, 0.35, 0.008, 0.015, sinePartial, 1, centre);
        }
    }

    void chords(int b, double e, const Chord& chord)
    {
        // Three voices from C4 to B4 (262 to 494 Hz) with one overtone, spread across the
        // stereo field: nothing above 1 kHz, where the kicks' clicks are found.
        static const double partials[] = {1.0, 0.35};
        static const float pans[3][2] = {{1.0f, 0.6f}, {0.8f, 0.8f}, {0.6f, 1.0f}};
        const int root = params_.rootPitchClass + chord.offset;
        const int voices[3] = {root, root + (chord.minor ? 3 : 4), root + 7};
        for (int v = 0; v < 3; ++v)
        {
            const double hz = midiToHz(60 + pitchClass(voices[v]));
            if (b % kBeatsPerBar == 0)
                note(high, b, kBeatsPerBar, hz, 0.05, 0.03, 0.04, partials, 2, pans[v]);
            if ((e >= 4.0 && b % 2 == 1) || e >= 7.0)
                note(high, b + 0.5, 0.45, hz, 0.07, 0.012, 0.03, partials, 2, pans[v]);
        }
    }

    // A note of `beats` beats with raised-cosine attack and release inside its length.
    void note(std::vector<float>& stem, double beat, double beats, double hz, double amplitude,
              double attackSec, double releaseSec, const double* partials, int partialCount, const float* pan)
    {
        const int64_t start = frameAt(beat);
        const int64_t length = frameAt(beat + beats) - start;
        const double attack = attackSec * kSampleRate;
        const double release = releaseSec * kSampleRate;
        const double step = 2.0 * kPi * hz / kSampleRate;
        for (int64_t i = 0; i < length; ++i)
        {
            const int64_t f = start + i;
            if (f >= frames_)
                break;
            double env = amplitude;
            if (i < attack)
                env *= 0.5 - 0.5 * std::cos(kPi * static_cast<double>(i) / attack);
            if (length - i < release)
                env *= 0.5 - 0.5 * std::cos(kPi * static_cast<double>(length - i) / release);
            double v = 0.0;
            for (int k = 0; k < partialCount; ++k)
                v += partials[k] * std::sin(step * (k + 1) * static_cast<double>(i));
            stem[static_cast<size_t>(f) * 2] += static_cast<float>(env * v * pan[0]);
            stem[static_cast<size_t>(f) * 2 + 1] += static_cast<float>(env * v * pan[1]);
        }
    }

    const SongParams& params_;
    double firstBeat_;
    int64_t frames_;
    detail::Random random_;
};

// Energies of one bar of the two stems whose gains set its level and low share: in total
// and below the low-band cutoff.
struct BarEnergy
{
    double low = 0.0, lowInBand = 0.0, high = 0.0, highInBand = 0.0;
};

double sumSquares(const std::vector<float>& v, size_t begin, size_t end)
{
    double s = 0.0;
    for (size_t i = begin; i < end; ++i)
        s += static_cast<double>(v[i]) * v[i];
    return s;
}

double sumSquares(const std::vector<double>& v, size_t begin, size_t end)
{
    double s = 0.0;
    for (size_t i = begin; i < end; ++i)
        s += v[i] * v[i];
    return s;
}

// Squared gains for the two stems that add `total` energy to a bar, `share` of it below the
// cutoff. Cross terms between the stems are left out: they share almost no band.
void solveGains(const BarEnergy& e, double total, double share, double& lowGain2, double& highGain2)
{
    lowGain2 = highGain2 = 0.0;
    if (!(total > 0.0))
        return;
    if (e.low <= 0.0 || e.high <= 0.0)
    {
        lowGain2 = e.low > 0.0 ? total / e.low : 0.0;
        highGain2 = e.high > 0.0 ? total / e.high : 0.0;
        return;
    }
    // A share is reachable only between the two stems' own shares.
    const double lowest = e.highInBand / e.high;
    const double highest = e.lowInBand / e.low;
    if (!(highest > lowest))
    {
        lowGain2 = highGain2 = total / (e.low + e.high);
        return;
    }
    const double margin = 0.001 * (highest - lowest);
    const double s = std::min(std::max(share, lowest + margin), highest - margin);
    const double det = e.low * e.highInBand - e.high * e.lowInBand;
    lowGain2 = total * (e.highInBand - s * e.high) / det;
    highGain2 = total * (s * e.low - e.lowInBand) / det;
}
} // namespace

int64_t beatFrame(double bpm, double firstBeatSec, int beat)
{
    return std::llround((beat * 60.0 / bpm + firstBeatSec) * kSampleRate);
}

double energyAtBeat(const SongParams& params, int beat)
{
    double e = params.defaultEnergy;
    for (const Section& s : params.sections)
        if (s.startBeat <= beat && beat < s.endBeat)
        {
            e = s.energy;
            break;
        }
    return std::fmin(std::fmax(e, 0.0), 10.0);
}

double energyLevelDb(double energy)
{
    return 1.5 * (energy - 10.0);
}

int beatCount(const SongParams& params)
{
    const int64_t frames = songFrames(params);
    if (frames <= 0)
        return 0;
    int beats = 0;
    while (beatFrame(params.bpm, firstBeatOf(params), beats) < frames)
        ++beats;
    return beats;
}

double lowShareAtBeat(const SongParams& params, double beat)
{
    const double start = clampShare(params.lowShareStart);
    const double end = clampShare(params.lowShareEnd);
    const double beats = beatCount(params);
    const double hold = beats / 4.0;
    if (beat <= hold)
        return start;
    if (beat >= beats - hold)
        return end;
    return start + (end - start) * (beat - hold) / (beats - 2.0 * hold);
}

Song synthesiseSong(const SongParams& params)
{
    Song song;
    const int64_t frames = songFrames(params);
    if (frames <= 0)
        return song;
    const int beats = beatCount(params);
    const double firstBeat = firstBeatOf(params);
    for (int b = 0; b < beats; ++b)
        song.beatFrames.push_back(beatFrame(params.bpm, firstBeat, b));

    Arranger arranger(params, frames);
    arranger.arrange(beats);
    const detail::Butterworth4 lowBand = detail::butterworthLowPass(kLowBandHz);
    const std::vector<double> lowInBand = detail::filterFrames(arranger.low, kChannels, 0, frames, lowBand);
    const std::vector<double> highInBand = detail::filterFrames(arranger.high, kChannels, 0, frames, lowBand);
    const std::vector<double> clicksInBand =
        detail::filterFrames(arranger.clicks, kChannels, 0, frames, lowBand);

    // Gains per bar: the bar's level from its energy, its low share from the profile. The
    // clicks follow the level alone, so kicks stay equally distinct whatever the share.
    const int bars = (beats + kBeatsPerBar - 1) / kBeatsPerBar;
    std::vector<int64_t> barStart(static_cast<size_t>(bars) + 1);
    std::vector<double> lowGain(static_cast<size_t>(bars), 0.0), highGain(static_cast<size_t>(bars), 0.0),
        clickGain(static_cast<size_t>(bars), 0.0);
    for (int k = 0; k <= bars; ++k)
        barStart[k] = k == bars ? frames : song.beatFrames[static_cast<size_t>(k) * kBeatsPerBar];
    for (int k = 0; k < bars; ++k)
    {
        const size_t begin = static_cast<size_t>(barStart[k]) * kChannels;
        const size_t end = static_cast<size_t>(barStart[k + 1]) * kChannels;
        const int first = k * kBeatsPerBar;
        const int last = std::min(beats, first + kBeatsPerBar);
        double energy = 0.0;
        for (int b = first; b < last; ++b)
            energy += energyAtBeat(params, b);
        energy /= last - first;
        const double level = kFullLevel * std::pow(10.0, energyLevelDb(energy) / 20.0);
        const double total = level * level * static_cast<double>(end - begin);
        const double share = lowShareAtBeat(params, first + (last - first) / 2.0);

        clickGain[k] = kClickPerLevel * level;
        const double c2 = clickGain[k] * clickGain[k];
        const double clickTotal = c2 * sumSquares(arranger.clicks, begin, end);
        const double clickLow = c2 * sumSquares(clicksInBand, begin, end);

        BarEnergy e;
        e.low = sumSquares(arranger.low, begin, end);
        e.lowInBand = sumSquares(lowInBand, begin, end);
        e.high = sumSquares(arranger.high, begin, end);
        e.highInBand = sumSquares(highInBand, begin, end);
        // What the two stems must add to the clicks: `rest` energy, the share of it in the
        // low band chosen so the bar as a whole has `share`.
        const double rest = total - clickTotal;
        const double restShare = rest > 0.0 ? (share * total - clickLow) / rest : share;
        double l2 = 0.0, h2 = 0.0;
        solveGains(e, rest, restShare, l2, h2);
        lowGain[k] = std::sqrt(std::max(0.0, l2));
        highGain[k] = std::sqrt(std::max(0.0, h2));
    }

    song.samples.assign(static_cast<size_t>(frames) * kChannels, 0.0f);
    int k = 0;
    for (int64_t f = 0; f < frames; ++f)
    {
        while (k + 1 < bars && f >= barStart[k + 1])
            ++k;
        double gl = lowGain[k], gh = highGain[k];
        const int64_t toNext = k + 1 < bars ? barStart[k + 1] - f : kGainGlideFrames + 1;
        if (toNext <= kGainGlideFrames)
        {
            const double w = static_cast<double>(kGainGlideFrames - toNext + 1) / (kGainGlideFrames + 1);
            gl += (lowGain[k + 1] - gl) * w;
            gh += (highGain[k + 1] - gh) * w;
        }
        for (int c = 0; c < kChannels; ++c)
        {
            const size_t i = static_cast<size_t>(f) * kChannels + c;
            song.samples[i] = static_cast<float>(gl * arranger.low[i] + gh * arranger.high[i] +
                                                 clickGain[k] * arranger.clicks[i]);
        }
    }

    // The last notes may be cut by the end of the song.
    for (int64_t i = 0; i < std::min(frames, kEndFadeFrames); ++i)
    {
        const float g = static_cast<float>(i) / kEndFadeFrames;
        const size_t f = static_cast<size_t>(frames - 1 - i);
        song.samples[f * 2] *= g;
        song.samples[f * 2 + 1] *= g;
    }

    float top = 0.0f;
    for (float s : song.samples)
        top = std::max(top, std::fabs(s));
    if (top > 0.0f)
    {
        const float scale = params.peakLevel / top;
        for (float& s : song.samples)
            s *= scale;
    }
    return song;
}

std::vector<Section> typicalSections(int lengthBeats)
{
    std::vector<Section> out;
    if (lengthBeats <= 0)
        return out;
    const int bars = lengthBeats / kBeatsPerBar;
    const struct
    {
        const char* kind;
        int eighthsEnd;
        double energy;
    } layout[] = {{"intro", 1, 3},     {"verse", 3, 5},  {"chorus", 4, 8},
                  {"interlude", 5, 4}, {"chorus", 7, 9}, {"outro", 8, 3}};
    int start = 0;
    for (const auto& part : layout)
    {
        const int end = part.eighthsEnd == 8
                            ? lengthBeats
                            : static_cast<int>(std::lround(bars * part.eighthsEnd / 8.0)) * kBeatsPerBar;
        if (end > start)
        {
            out.push_back({part.kind, start, end, part.energy});
            start = end;
        }
    }
    return out;
}

std::string camelotKey(int rootPitchClass, bool minor)
{
    // Fifths clockwise: C major is 8B; a minor key shares its number with its relative
    // major, three semitones up.
    const int pc = pitchClass(minor ? rootPitchClass + 3 : rootPitchClass);
    const int number = (7 * pc + 7) % 12 + 1;
    return std::to_string(number) + (minor ? "A" : "B");
}
} // namespace testmusic
