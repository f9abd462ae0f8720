#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testmusic
{
// Every synthesised signal is interleaved stereo at this rate.
constexpr int kSampleRate = 44100;
constexpr int kChannels = 2;

// One section of a song, counted in beats from beat 0: beats startBeat .. endBeat - 1.
struct Section
{
    std::string kind; // "intro", "verse", "chorus", "interlude", "outro": carried, not heard
    int startBeat = 0;
    int endBeat = 0;
    double energy = 5.0; // 0 to 10
};

// What to synthesise. Beat b sits at firstBeatSec + b × 60 / bpm seconds.
struct SongParams
{
    double bpm = 124.0;            // above 0, else the song is empty
    double firstBeatSec = 0.5;     // negative values count as 0; the audio before beat 0 is silent
    int lengthBeats = 64;          // the song ends at the frame of this beat ...
    double lengthSec = 0.0;        // ... unless this is above 0: then it lasts this many seconds
    std::vector<Section> sections; // energy per beat; the first section holding a beat wins
    double defaultEnergy = 5.0;    // for beats outside every section
    double lowShareStart = 0.5;    // share of energy below 150 Hz at the start, 0.02 to 0.95
    double lowShareEnd = 0.5;      // ... and at the end (see lowShareAtBeat)
    uint64_t seed = 1;             // picks the chord progression and the hi-hat noise
    int rootPitchClass = 9;        // key root, 0 = C ... 11 = B
    bool minor = true;
    float peakLevel = 0.5f; // above 0: the song is scaled so its largest sample has this magnitude
};

// A synthesised song and where its beats landed.
struct Song
{
    std::vector<float> samples;      // interleaved stereo, kSampleRate
    std::vector<int64_t> beatFrames; // beatFrames[b]: frame of beat b, the first sample of its kick
    int64_t frames() const { return static_cast<int64_t>(samples.size() / kChannels); }
};

// Synthesises a song: a kick on every beat (a click whose first sample is its largest,
// exactly at the beat frame, over a short pitched thump below 150 Hz), off-beat hi-hats,
// a sine bass line below 80 Hz and chords above 250 Hz. Hi-hat, bass and chord density
// grow with the section energy, and the level of each bar follows energyLevelDb. The share
// of energy below 150 Hz (as bandEnergy measures it) in each bar follows lowShareAtBeat.
// Deterministic for a given params.
Song synthesiseSong(const SongParams& params);

// Frame of beat `beat`: (beat × 60 / bpm + firstBeatSec) × 44,100 to the nearest integer,
// halves away from zero — the same position the engine reads a track's beat from.
int64_t beatFrame(double bpm, double firstBeatSec, int beat);

// The energy the song plays beat `beat` with: its section's, clamped to 0 .. 10.
double energyAtBeat(const SongParams& params, int beat);

// Level of a bar of energy e relative to one of energy 10, in dB: 1.5 × (e - 10).
double energyLevelDb(double energy);

// Number of beats whose kick lies inside the song.
int beatCount(const SongParams& params);

// The low-band share the song aims at around beat `beat`: lowShareStart over the first
// quarter of its beats, lowShareEnd over the last quarter, linear in between; both clamped
// to 0.02 .. 0.95.
double lowShareAtBeat(const SongParams& params, double beat);

// An intro / verse / chorus / interlude / chorus / outro layout over `lengthBeats` beats,
// in whole bars, with energies 3, 5, 8, 4, 9 and 3.
std::vector<Section> typicalSections(int lengthBeats);

// Camelot code of a key, e.g. "8A" for A minor and "8B" for C major.
std::string camelotKey(int rootPitchClass, bool minor);
} // namespace testmusic
