#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

namespace tovanel
{
/** Reads AAC (ADTS ".aac"), M4A (MPEG-4 audio ".m4a") and MP3 files through FFmpeg's libraries: JUCE
    cannot decode the first two off Windows and macOS, and its own MP3 decoder is not safe on crafted
    files. Reading only: createWriterFor gives null.

    The reader decodes in order and keeps no more than one decoded frame of the codec; reading
    backwards starts decoding again from the top of the file. Its length is counted from the stream's
    packets when it is opened, the encoder's start and end padding left out where the file states it.
    An MP3 file's encoder delay and padding, stated in its LAME/Xing header, are left out too (gapless).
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

    /** A reader for the stream, or null when it holds no decodable AAC/M4A/MP3 audio (the stream is then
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
