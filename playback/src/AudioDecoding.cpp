#include "tovanel/AudioDecoding.h"

#include "tovanel/FfmpegAudioFormat.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovanel
{
namespace
{
constexpr double outputRate = 44100.0;
constexpr int blockFrames = 1024;
constexpr juce::int64 tailFrames = 64;

// ceil(length × 44,100 / rate), in integers when the rate is whole (as every real file's is), so that
// a length that converts exactly is not pushed one frame up by rounding.
juce::int64 framesAt44k(juce::int64 length, double sourceRate)
{
    const auto wholeRate = static_cast<juce::int64>(sourceRate);
    if (static_cast<double>(wholeRate) == sourceRate &&
        length < (std::numeric_limits<juce::int64>::max() / 44100))
        return (length * 44100 + wholeRate - 1) / wholeRate;
    return static_cast<juce::int64>(std::ceil(static_cast<double>(length) * outputRate / sourceRate));
}
} // namespace

void registerAudioFormats(juce::AudioFormatManager& formats)
{
    formats.registerBasicFormats();
    formats.registerFormat(new FfmpegAudioFormat(), false);
}

bool decodeToStereo44k(juce::AudioFormatManager& formats, const juce::File& file, std::vector<float>& out,
                       double& seconds, juce::String& error)
{
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
    if (reader == nullptr)
    {
        error = "cannot decode: " + file.getFileName() + " (unsupported or corrupt)";
        return false;
    }
    const juce::int64 length = reader->lengthInSamples;
    const double sourceRate = reader->sampleRate;
    if (length < 1 || !(sourceRate > 0.0))
    {
        error = "cannot decode: " + file.getFileName() + " (empty file)";
        return false;
    }

    const juce::int64 frames = framesAt44k(length, sourceRate) + tailFrames;

    // The source player reads the file and the resampler brings it to 44,100 Hz; both own their input.
    juce::ResamplingAudioSource resampler(new juce::AudioFormatReaderSource(reader.release(), true), true, 2);
    resampler.setResamplingRatio(sourceRate / outputRate);
    resampler.prepareToPlay(blockFrames, outputRate);

    // A header may claim far more audio than memory holds; that must fail, not end the program.
    std::vector<float> decoded;
    try
    {
        decoded.reserve(static_cast<size_t>(frames) * 2);
    }
    catch (const std::exception&)
    {
        resampler.releaseResources();
        error = "cannot decode: " + file.getFileName() + " (not enough memory)";
        return false;
    }

    juce::AudioBuffer<float> block(2, blockFrames);
    block.clear();
    for (juce::int64 done = 0; done < frames;)
    {
        const int n = static_cast<int>(std::min<juce::int64>(blockFrames, frames - done));
        resampler.getNextAudioBlock(juce::AudioSourceChannelInfo(&block, 0, n));
        const float* left = block.getReadPointer(0);
        const float* right = block.getReadPointer(1);
        for (int i = 0; i < n; ++i)
        {
            decoded.push_back(left[i]);
            decoded.push_back(right[i]);
        }
        done += n;
    }
    resampler.releaseResources();

    out = std::move(decoded);
    seconds = static_cast<double>(out.size() / 2) / outputRate;
    return !out.empty();
}
} // namespace tovanel
