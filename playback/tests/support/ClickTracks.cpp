/*
 * Builds synthetic click-track audio in memory, writes it to disk through writeAudioFile, and
 * describes the same tracks as JSON seed text. clickTrackSamples turns one ClickTrackParams into
 * the signal. writeClickTrack writes that signal, and seedElement and seedArray serialise those
 * same params, so a written file and its seed entry come from one source.
 */
#include "ClickTracks.h"

#include "TestAudioFiles.h"

#include <cmath>

namespace tovanel::testsupport
{
namespace
{
constexpr double rate = 44100.0;
constexpr double pi = 3.14159265358979323846;

juce::String quoted(const std::string& text)
{
    return juce::JSON::toString(juce::var(juce::String::fromUTF8(text.c_str())));
}
} // namespace

std::vector<float> clickTrackSamples(const ClickTrackParams& params)
{
    // With the defaults (120 bpm, first beat at 0.05 s, 40 beats), seconds() is 0.05 + 40.5 × 0.5
    // = 20.3 s, which gives 895,230 frames and twice that many samples.
    const auto frames = static_cast<std::size_t>(std::llround(params.seconds() * rate));
    std::vector<float> samples(2 * frames);
    const double beatLength = 60.0 / params.bpm;
    for (std::size_t i = 0; i < frames; ++i)
    {
        const double t = static_cast<double>(i) / rate;
        double v = 0.08 * std::sin(2.0 * pi * params.toneHz * t);
        if (t >= params.firstBeatSec)
        {
            // fmod gives the time since the latest beat. The click lasts 10 ms (441 samples), and
            // its 3 ms decay has fallen to about 0.036 of its height by the end.
            const double sinceBeat = std::fmod(t - params.firstBeatSec, beatLength);
            if (sinceBeat < 0.010)
                v += 0.5 * std::exp(-sinceBeat / 0.003) * std::sin(2.0 * pi * 1000.0 * sinceBeat);
        }
        v *= params.level;
        samples[2 * i] = static_cast<float>(v);
        samples[2 * i + 1] = static_cast<float>(v);
    }
    return samples;
}

bool writeClickTrack(const ClickTrackParams& params, const juce::File& folder, juce::String& error)
{
    // The file name's extension picks the writer, so a name ending in ".wav" gives 24-bit PCM.
    return writeAudioFile(folder.getChildFile(juce::String::fromUTF8(params.fileName.c_str())),
                          clickTrackSamples(params), 2, 44100, error);
}

juce::String seedElement(const ClickTrackParams& params)
{
    return "{\"path\": " + quoted(params.fileName) + ", \"title\": " + quoted(params.title) +
           ", \"artist\": " + quoted(params.artist) + ", \"bpm\": " + juce::String(params.bpm, 6) +
           ", \"first_beat_s\": " + juce::String(params.firstBeatSec, 6) +
           ", \"camelot\": " + quoted(params.camelot) + ", \"energy\": " + juce::String(params.energy, 6) +
           "}";
}

juce::String seedArray(const std::vector<ClickTrackParams>& trackParams)
{
    juce::StringArray elements;
    for (const auto& params : trackParams)
        elements.add(seedElement(params));
    // An empty list gives "[]".
    return "[" + elements.joinIntoString(", ") + "]";
}
} // namespace tovanel::testsupport
