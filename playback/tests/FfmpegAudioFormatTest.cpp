#include "tovanel/FfmpegAudioFormat.h"

#include "ScratchFolder.h"
#include "TestAudioFiles.h"

#include <gtest/gtest.h>

#include <random>

using tovanel::FfmpegAudioFormat;
using tovanel::testsupport::makeReference;
using tovanel::testsupport::ScratchFolder;
using tovanel::testsupport::writeAudioFile;

namespace
{
juce::String currentTestName()
{
    return testing::UnitTest::GetInstance()->current_test_info()->name();
}

juce::File writeTestFile(const ScratchFolder& scratch, const juce::String& name, int channels, int rate,
                         int frames)
{
    const auto file = scratch.file(name);
    juce::String error;
    EXPECT_TRUE(writeAudioFile(file, makeReference(channels, rate, frames), channels, rate, error)) << error;
    return file;
}

std::unique_ptr<juce::AudioFormatReader> openReader(FfmpegAudioFormat& format, const juce::File& file)
{
    return std::unique_ptr<juce::AudioFormatReader>(
        format.createReaderFor(file.createInputStream().release(), true));
}
} // namespace

TEST(FfmpegAudioFormat, M4aReaderReportsTheSourceLengthRateAndChannels)
{
    ScratchFolder scratch(currentTestName());
    FfmpegAudioFormat format;
    for (const int rate : {44100, 48000})
        for (const int channels : {1, 2})
        {
            const int frames = rate + 123;
            const auto file =
                writeTestFile(scratch, "t" + juce::String(rate) + "_" + juce::String(channels) + ".m4a",
                              channels, rate, frames);
            auto reader = openReader(format, file);
            ASSERT_NE(reader, nullptr);
            // The container states the encoder's priming and the length of its last packet, so the
            // reader's length is the source's, give or take what FFmpeg's AAC encoder writes as the
            // last packet's duration (measured: 9 frames too many at 44.1 kHz, 27 too few at 48 kHz).
            EXPECT_NEAR(static_cast<double>(reader->lengthInSamples), frames, 64.0);
            EXPECT_EQ(reader->sampleRate, rate);
            EXPECT_EQ(reader->numChannels, static_cast<unsigned>(channels));
            EXPECT_TRUE(reader->usesFloatingPointData);
        }
}

TEST(FfmpegAudioFormat, AacReaderCountsWholeCodecFramesIncludingPriming)
{
    ScratchFolder scratch(currentTestName());
    FfmpegAudioFormat format;
    const int frames = 44100 + 123;
    auto reader = openReader(format, writeTestFile(scratch, "t.aac", 2, 44100, frames));
    ASSERT_NE(reader, nullptr);
    // ADTS carries no padding information: the 1,024 frames of priming and the last frame's padding
    // are part of the stream.
    EXPECT_EQ(reader->lengthInSamples % 1024, 0);
    EXPECT_GE(reader->lengthInSamples, frames + 1024);
    EXPECT_LE(reader->lengthInSamples, frames + 3 * 1024);
}

// Reads in any order give the same samples as one read from the top: going back starts decoding again,
// going forward skips.
TEST(FfmpegAudioFormat, BlocksReadInAnyOrderMatchOneReadFromTheTop)
{
    ScratchFolder scratch(currentTestName());
    FfmpegAudioFormat format;
    const auto file = writeTestFile(scratch, "t.m4a", 2, 48000, 48000);
    auto reader = openReader(format, file);
    ASSERT_NE(reader, nullptr);
    const int length = static_cast<int>(reader->lengthInSamples);

    juce::AudioBuffer<float> whole(2, length + 500);
    ASSERT_TRUE(reader->read(&whole, 0, length + 500, 0, true, true));
    for (int i = length; i < length + 500; ++i)
        ASSERT_EQ(whole.getSample(0, i), 0.0f) << "past the end is silence";

    std::mt19937 random(7);
    juce::AudioBuffer<float> block(2, 3000);
    for (int round = 0; round < 40; ++round)
    {
        const int start = static_cast<int>(random() % static_cast<unsigned>(length));
        const int count = 1 + static_cast<int>(random() % 3000);
        const int valid = std::min(count, length - start);
        ASSERT_TRUE(reader->read(&block, 0, count, start, true, true));
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < valid; ++i)
                ASSERT_EQ(block.getSample(ch, i), whole.getSample(ch, start + i))
                    << "round " << round << " channel " << ch << " frame " << start + i;
    }
}

TEST(FfmpegAudioFormat, ReadsFromAStreamThatIsNotAFile)
{
    ScratchFolder scratch(currentTestName());
    FfmpegAudioFormat format;
    const auto file = writeTestFile(scratch, "t.aac", 1, 44100, 10000);
    juce::MemoryBlock bytes;
    ASSERT_TRUE(file.loadFileAsData(bytes));

    std::unique_ptr<juce::AudioFormatReader> reader(
        format.createReaderFor(new juce::MemoryInputStream(bytes, false), true));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->numChannels, 1u);
    EXPECT_GE(reader->lengthInSamples, 10000);
}

TEST(FfmpegAudioFormat, RefusedStreamIsDeletedOnlyWhenAskedTo)
{
    FfmpegAudioFormat format;
    const char text[] = "no audio in here, only words and more words to look at";
    auto kept = std::make_unique<juce::MemoryInputStream>(text, sizeof(text), false);
    EXPECT_EQ(format.createReaderFor(kept.get(), false), nullptr);
    EXPECT_EQ(kept->getTotalLength(), static_cast<juce::int64>(sizeof(text))); // still ours, still usable

    // Handed over: the format deletes it (a leak or a double delete shows under the sanitizers).
    EXPECT_EQ(format.createReaderFor(new juce::MemoryInputStream(text, sizeof(text), false), true), nullptr);
}

TEST(FfmpegAudioFormat, WritesNothing)
{
    FfmpegAudioFormat format;
    juce::MemoryOutputStream out;
    EXPECT_EQ(format.createWriterFor(&out, 44100.0, 2u, 16, {}, 0), nullptr);
    EXPECT_TRUE(format.canHandleFile(juce::File("/music/a.M4A")));
    EXPECT_TRUE(format.canHandleFile(juce::File("/music/b.aac")));
    EXPECT_TRUE(format.canHandleFile(juce::File("/music/c.mp3")));
    EXPECT_FALSE(format.canHandleFile(juce::File("/music/d.flac")));
}

// A cut-off download: an M4A file keeps its index at the end, so without it nothing can be found and
// the file is refused; an ADTS file is a plain run of frames, and the frames that are there play.
TEST(FfmpegAudioFormat, TruncatedFilesAreRefusedOrPlayWhatTheyHold)
{
    ScratchFolder scratch(currentTestName());
    FfmpegAudioFormat format;
    for (const char* name : {"cut.m4a", "cut.aac"})
    {
        const auto file = writeTestFile(scratch, name, 2, 44100, 88200);
        juce::MemoryBlock bytes;
        ASSERT_TRUE(file.loadFileAsData(bytes));
        bytes.setSize(bytes.getSize() / 2);
        ASSERT_TRUE(file.replaceWithData(bytes.getData(), bytes.getSize()));

        auto reader = openReader(format, file);
        if (file.hasFileExtension("m4a"))
        {
            EXPECT_EQ(reader, nullptr);
            continue;
        }
        ASSERT_NE(reader, nullptr);
        EXPECT_NEAR(static_cast<double>(reader->lengthInSamples), 44100.0 + 1024.0, 2048.0);
        juce::AudioBuffer<float> all(2, static_cast<int>(reader->lengthInSamples));
        ASSERT_TRUE(reader->read(&all, 0, all.getNumSamples(), 0, true, true));
        EXPECT_GT(all.getRMSLevel(0, 2048, 40000), 0.3f); // the chirp, at 0.5 peak: RMS about 0.35
    }
}
