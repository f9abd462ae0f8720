#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace tovanel::testsupport
{
/** A synthetic track with a known beat grid: a decaying 1 kHz click of 0.5 on every beat from
    firstBeatSec on, over a quiet sine bed of toneHz (0.08) that tells the tracks apart. */
struct ClickTrackParams
{
    std::string fileName; // such as "a.wav"
    std::string title;
    std::string artist;
    double bpm = 120.0;
    double firstBeatSec = 0.05;
    int beats = 40; // whole beats after the first; the track ends half a beat after the last
    double toneHz = 220.0;
    std::string camelot;
    double energy = 5.0;
    double level = 1.0; // scales the whole signal

    double seconds() const { return firstBeatSec + (beats + 0.5) * 60.0 / bpm; }
};

/** The track's samples, interleaved stereo at 44,100 Hz (left and right equal). */
std::vector<float> clickTrackSamples(const ClickTrackParams& params);

/** Writes the track as a 24-bit WAV file into the folder; false with a text on failure. */
bool writeClickTrack(const ClickTrackParams& params, const juce::File& folder, juce::String& error);

/** A seed analysis element for the track as JSON text: "path" (its file name), "title", "artist",
    "bpm", "first_beat_s", "camelot" and "energy" (numbers with at most six decimals, so they read back
    exactly); no "duration_s", so the import keeps the decoded length. */
juce::String seedElement(const ClickTrackParams& params);

/** A JSON array of the tracks' seed elements. */
juce::String seedArray(const std::vector<ClickTrackParams>& trackParams);
} // namespace tovanel::testsupport
