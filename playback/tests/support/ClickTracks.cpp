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

std::vector<float> clickTrackSamples(const ClickTrackSpec& spec)
{
    const auto frames = static_cast<std::size_t>(std::llround(spec.seconds() * rate));
    std::vector<float> samples(2 * frames);
    const double beatLength = 60.0 / spec.bpm;
    for (std::size_t i = 0; i < frames; ++i)
    {
        const double t = static_cast<double>(i) / rate;
        double v = 0.08 * std::sin(2.0 * pi * spec.toneHz * t);
        if (t >= spec.firstBeatSec)
        {
            const double sinceBeat = std::fmod(t - spec.firstBeatSec, beatLength);
            if (sinceBeat < 0.010)
                v += 0.5 * std::exp(-sinceBeat / 0.003) * std::sin(2.0 * pi * 1000.0 * sinceBeat);
        }
        v *= spec.level;
        samples[2 * i] = static_cast<float>(v);
        samples[2 * i + 1] = static_cast<float>(v);
    }
    return samples;
}

bool writeClickTrack(const ClickTrackSpec& spec, const juce::File& folder, juce::String& error)
{
    return writeAudioFile(folder.getChildFile(juce::String::fromUTF8(spec.fileName.c_str())),
                          clickTrackSamples(spec), 2, 44100, error);
}

juce::String seedElement(const ClickTrackSpec& spec)
{
    return "{\"path\": " + quoted(spec.fileName) + ", \"title\": " + quoted(spec.title) +
           ", \"artist\": " + quoted(spec.artist) + ", \"bpm\": " + juce::String(spec.bpm, 6) +
           ", \"first_beat_s\": " + juce::String(spec.firstBeatSec, 6) +
           ", \"camelot\": " + quoted(spec.camelot) + ", \"energy\": " + juce::String(spec.energy, 6) + "}";
}

juce::String seedArray(const std::vector<ClickTrackSpec>& specs)
{
    juce::StringArray elements;
    for (const auto& spec : specs)
        elements.add(seedElement(spec));
    return "[" + elements.joinIntoString(", ") + "]";
}
} // namespace tovanel::testsupport
