#pragma once

// Synthesised tracks for the player, handle and offline tests: a click on every beat of a
// known grid over a quiet sine bed, so positions and levels can be measured.

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace playertest
{
constexpr double kRate = 44100.0;

// Interleaved stereo: `seconds` long, a 10 ms decaying 1 kHz click of `clickLevel` on every
// beat of the grid (bpm, firstBeatSec), a 220 Hz bed of `bedLevel` everywhere.
inline std::vector<float> clickTrack(double bpm, double firstBeatSec, double seconds, float clickLevel = 0.5f,
                                     float bedLevel = 0.05f)
{
    const size_t frames = static_cast<size_t>(std::llround(seconds * kRate));
    std::vector<float> samples(frames * 2);
    const double pi = 3.14159265358979323846;
    for (size_t i = 0; i < frames; ++i)
    {
        const double t = static_cast<double>(i) / kRate;
        double v = bedLevel * std::sin(2.0 * pi * 220.0 * t);
        if (bpm > 0.0 && t >= firstBeatSec)
        {
            const double beatLength = 60.0 / bpm;
            const double sinceBeat = std::fmod(t - firstBeatSec, beatLength);
            if (sinceBeat < 0.010)
                v += clickLevel * std::exp(-sinceBeat / 0.003) * std::sin(2.0 * pi * 1000.0 * sinceBeat);
        }
        samples[2 * i] = static_cast<float>(v);
        samples[2 * i + 1] = static_cast<float>(v);
    }
    return samples;
}

// Frames of a track holding `beats` whole beats after its first beat plus a fraction of one.
inline double secondsForBeats(double bpm, double firstBeatSec, int beats)
{
    return firstBeatSec + (beats + 0.5) * 60.0 / bpm;
}

// A compact analysis text for sarvel_add_track. A measured grid (has_bpm, version 2) lets the
// planner beat-match; `extra` is appended inside the object (for segments and low shares).
inline std::string analysisJson(const std::string& path, double bpm, bool measured, int mixOutBeat = 0,
                                const std::string& camelot = "", double energy = 5.0,
                                const std::string& artist = "", const std::string& extra = "")
{
    char head[512];
    std::snprintf(head, sizeof head,
                  "{\"path\":\"%s\",\"title\":\"%s\",\"artist\":\"%s\",\"has_bpm\":%s,\"bpm\":%.6f,"
                  "\"camelot\":\"%s\",\"energy\":%.3f,\"mix_out_beat\":%d,\"analyser_version\":%d",
                  path.c_str(), path.c_str(), artist.c_str(), measured ? "true" : "false", bpm,
                  camelot.c_str(), energy, mixOutBeat, measured ? 2 : 0);
    return std::string(head) + extra + "}";
}
} // namespace playertest
