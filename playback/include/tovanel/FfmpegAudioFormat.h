#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

namespace tovanel
{
/** Reads AAC (ADTS ".aac") and M4A (MPEG-4 audio ".m4a") files through FFmpeg's libraries, the formats
    JUCE cannot decode on its own off Windows and macOS. Reading only: createWriterFor gives null.

    The reader decodes in order and keeps no more than one decoded frame of the codec; reading
    backwards starts decoding again from the top of the file. Its length is counted from the stream's
    packets when it is opened, the encoder's start and end padding left out where the file states it.
    Float samples, at the file's own rate and channel count. */
class FfmpegAudioFormat : public juce::AudioFormat
{
  public:
    FfmpegAudioFormat();
    ~FfmpegAudioFormat() override;

    juce::Array<int> getPossibleSampleRates() override;
    juce::Array<int> getPossibleBitDepths() override;
    bool canDoStereo() override { return true; }
    bool canDoMono() override { return true; }
    bool isCompressed() override { return true; }

    /** A reader for the stream, or null when it holds no decodable AAC/M4A audio (the stream is then
        deleted if deleteStreamIfOpeningFails). On success the reader owns the stream. */
    juce::AudioFormatReader* createReaderFor(juce::InputStream* sourceStream,
                                             bool deleteStreamIfOpeningFails) override;

    /** Always null: these formats are only read. */
    juce::AudioFormatWriter* createWriterFor(juce::OutputStream* streamToWriteTo, double sampleRateToUse,
                                             unsigned int numberOfChannels, int bitsPerSample,
                                             const juce::StringPairArray& metadataValues,
                                             int qualityOptionIndex) override;
    using juce::AudioFormat::createWriterFor;
};
} // namespace tovanel
