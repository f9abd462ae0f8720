#include "tovanel/AudioDecoding.h"

#include "AdapterTestSupport.h"
#include "ScratchFolder.h"
#include "TestAudioFiles.h"

#include <gtest/gtest.h>

#include <cmath>

using tovanel::decodeToStereo44k;
using tovanel::testsupport::makeReference;
using tovanel::testsupport::referenceSample;
using tovanel::testsupport::ScratchFolder;
using tovanel::testsupport::writeAudioFile;

namespace
{
// Every format the program reads, as the program registers them.
juce::AudioFormatManager& formats()
{
    return tovanel::testsupport::programFormats();
}

juce::String currentTestName()
{
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    return juce::String(info->name()).replaceCharacters("/", "_");
}

void writeOrFail(const juce::File& file, const std::vector<float>& frames, int channels, int rate)
{
    juce::String error;
    ASSERT_TRUE(writeAudioFile(file, frames, channels, rate, error)) << error;
}

// The expected decoded length: the source frames brought to 44,100 Hz, rounded up, plus 64.
long long expectedFrames(long long sourceFrames, int rate)
{
    return (sourceFrames * 44100 + rate - 1) / rate + 64;
}

// The reference signal as it should come out at 44,100 Hz: one channel of interleaved stereo.
std::vector<float> expectedChannel(int channel, int sourceFrames, int rate, int frames)
{
    const double duration = static_cast<double>(sourceFrames) / rate;
    std::vector<float> out(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i)
    {
        const double t = i / 44100.0;
        out[static_cast<size_t>(i)] = t < duration ? referenceSample(channel, t, duration) : 0.0f;
    }
    return out;
}

std::vector<float> channelOf(const std::vector<float>& interleaved, int channel)
{
    std::vector<float> out(interleaved.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = interleaved[2 * i + static_cast<size_t>(channel)];
    return out;
}

// Normalised correlation of `decoded` delayed by `lag` frames against `expected`, over frames
// [from, from + count) of `expected`.
double correlation(const std::vector<float>& decoded, const std::vector<float>& expected, int lag, int from,
                   int count)
{
    double cross = 0, energyDecoded = 0, energyExpected = 0;
    for (int i = from; i < from + count; ++i)
    {
        const int j = i + lag;
        const double d =
            j >= 0 && j < static_cast<int>(decoded.size()) ? decoded[static_cast<size_t>(j)] : 0.0;
        const double e = expected[static_cast<size_t>(i)];
        cross += d * e;
        energyDecoded += d * d;
        energyExpected += e * e;
    }
    return energyDecoded > 0 && energyExpected > 0 ? cross / std::sqrt(energyDecoded * energyExpected) : 0.0;
}

double rmsRatioDb(const std::vector<float>& decoded, const std::vector<float>& expected, int lag, int from,
                  int count)
{
    double energyDecoded = 0, energyExpected = 0;
    for (int i = from; i < from + count; ++i)
    {
        const int j = i + lag;
        const double d =
            j >= 0 && j < static_cast<int>(decoded.size()) ? decoded[static_cast<size_t>(j)] : 0.0;
        energyDecoded += d * d;
        energyExpected +=
            static_cast<double>(expected[static_cast<size_t>(i)]) * expected[static_cast<size_t>(i)];
    }
    return 10.0 * std::log10(energyDecoded / energyExpected);
}

// The delay (in frames at 44,100 Hz) at which the decoded channel best matches the expected one.
int bestLag(const std::vector<float>& decoded, const std::vector<float>& expected, int maxLag)
{
    int best = 0;
    double bestValue = -2.0;
    for (int lag = -16; lag <= maxLag; ++lag)
    {
        const double c = correlation(decoded, expected, lag, 4410, 8192);
        if (c > bestValue)
        {
            bestValue = c;
            best = lag;
        }
    }
    return best;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Length: ceil(n × 44,100 / rate) + 64 frames, exact, for a lossless file at any rate.

struct LengthCase
{
    int rate;
    int sourceFrames;
    int expected;
};

void PrintTo(const LengthCase& c, std::ostream* os)
{
    *os << c.sourceFrames << " frames at " << c.rate << " Hz -> " << c.expected;
}

class DecodedLength : public testing::TestWithParam<LengthCase>
{
};

TEST_P(DecodedLength, IsTheSourceLengthAt44kPlus64Frames)
{
    const auto c = GetParam();
    ScratchFolder scratch(currentTestName());
    const auto file = scratch.file("length.wav");
    writeOrFail(file, makeReference(2, c.rate, c.sourceFrames), 2, c.rate);

    std::vector<float> out;
    double seconds = -1;
    juce::String error;
    ASSERT_TRUE(decodeToStereo44k(formats(), file, out, seconds, error)) << error;
    EXPECT_EQ(out.size(), static_cast<size_t>(2 * c.expected));
    EXPECT_DOUBLE_EQ(seconds, c.expected / 44100.0);
    EXPECT_TRUE(error.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Rates, DecodedLength,
                         testing::Values(LengthCase{48000, 48000, 44164}, LengthCase{8000, 1, 70},
                                         LengthCase{44100, 44100, 44164}, LengthCase{44100, 1, 65},
                                         LengthCase{22050, 1001, 2066}, LengthCase{96000, 96001, 44165},
                                         LengthCase{11025, 11025, 44164}),
                         [](const testing::TestParamInfo<LengthCase>& info) {
                             return std::to_string(info.param.rate) + "Hz_" +
                                    std::to_string(info.param.sourceFrames) + "frames";
                         });

// ---------------------------------------------------------------------------------------------
// Channels.

TEST(AudioDecoding, MonoFilePlaysTheSameSignalOnBothSides)
{
    ScratchFolder scratch(currentTestName());
    const auto file = scratch.file("mono.wav");
    constexpr int frames = 44100;
    writeOrFail(file, makeReference(1, 44100, frames), 1, 44100);

    std::vector<float> out;
    double seconds = 0;
    juce::String error;
    ASSERT_TRUE(decodeToStereo44k(formats(), file, out, seconds, error)) << error;
    ASSERT_EQ(out.size(), static_cast<size_t>(2 * (frames + 64)));

    const auto left = channelOf(out, 0), right = channelOf(out, 1);
    EXPECT_EQ(left, right);
    const auto expected = expectedChannel(0, frames, 44100, frames + 64);
    EXPECT_GT(correlation(left, expected, 0, 0, frames), 0.999);
    EXPECT_NEAR(rmsRatioDb(left, expected, 0, 0, frames), 0.0, 0.1);
}

TEST(AudioDecoding, StereoFileKeepsLeftAndRightApart)
{
    ScratchFolder scratch(currentTestName());
    const auto file = scratch.file("stereo.flac");
    constexpr int frames = 44100;
    writeOrFail(file, makeReference(2, 44100, frames), 2, 44100);

    std::vector<float> out;
    double seconds = 0;
    juce::String error;
    ASSERT_TRUE(decodeToStereo44k(formats(), file, out, seconds, error)) << error;
    for (int ch = 0; ch < 2; ++ch)
    {
        const auto decoded = channelOf(out, ch);
        EXPECT_GT(correlation(decoded, expectedChannel(ch, frames, 44100, frames + 64), 0, 0, frames), 0.999);
        EXPECT_LT(
            std::abs(correlation(decoded, expectedChannel(1 - ch, frames, 44100, frames + 64), 0, 0, frames)),
            0.1);
    }
}

// Chinese folder and file names, through each kind of decoder (JUCE's own, and FFmpeg's reading
// through a JUCE stream).
TEST(AudioDecoding, ChineseFolderAndFileNamesDecode)
{
    ScratchFolder scratch(currentTestName());
    const auto folder = scratch.folder().getChildFile(juce::CharPointer_UTF8("我的歌单 · 混音"));
    ASSERT_TRUE(folder.createDirectory());
    for (const char* extension : {".wav", ".mp3", ".m4a"})
    {
        const auto file =
            folder.getChildFile(juce::String(juce::CharPointer_UTF8("月亮代表我的心")) + extension);
        writeOrFail(file, makeReference(2, 44100, 22050), 2, 44100);
        std::vector<float> out;
        double seconds = 0;
        juce::String error;
        EXPECT_TRUE(decodeToStereo44k(formats(), file, out, seconds, error)) << extension << ": " << error;
        EXPECT_GE(out.size(), static_cast<size_t>(2 * (22050 + 64))) << extension;
        EXPECT_TRUE(error.isEmpty());
    }
}

// ---------------------------------------------------------------------------------------------
// Failures: the two texts, and the output left alone.

struct FailureCase
{
    const char* label;
    const char* fileName;
    const char* content; // nullptr: a valid WAV file without a single frame
    const char* reason;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.fileName << " -> " << c.reason;
}

class DecodingFailure : public testing::TestWithParam<FailureCase>
{
};

TEST_P(DecodingFailure, GivesTheErrorTextAndLeavesTheOutputAlone)
{
    const auto c = GetParam();
    ScratchFolder scratch(currentTestName());
    const auto file = scratch.file(juce::CharPointer_UTF8(c.fileName));
    if (c.content == nullptr)
        writeOrFail(file, {}, 2, 44100);
    else
        ASSERT_TRUE(file.replaceWithText(c.content));

    std::vector<float> out{0.25f, -0.25f};
    double seconds = 7.0;
    juce::String error;
    EXPECT_FALSE(decodeToStereo44k(formats(), file, out, seconds, error));
    EXPECT_EQ(error, "cannot decode: " + file.getFileName() + " " + c.reason);
    EXPECT_EQ(out, (std::vector<float>{0.25f, -0.25f}));
    EXPECT_EQ(seconds, 7.0);
}

// Bytes that are no audio file of any kind, long enough for every reader to look at.
constexpr const char* garbage =
    "This is a text file and not music at all. It says nothing about frames, rates or channels, and no "
    "decoder should find a single sample of audio in it, however hard it looks. 0123456789 abcdefghij "
    "The quick brown fox jumps over the lazy dog. The quick brown fox jumps over the lazy dog again.";

INSTANTIATE_TEST_SUITE_P(
    Files, DecodingFailure,
    testing::Values(FailureCase{"EmptyWav", "silence.wav", nullptr, "(empty file)"},
                    FailureCase{"ZeroBytesWav", "zero-bytes.wav", "", "(unsupported or corrupt)"},
                    FailureCase{"ZeroBytesM4a", "zero-bytes.m4a", "", "(unsupported or corrupt)"},
                    FailureCase{"TextAsWav", "text.wav", garbage, "(unsupported or corrupt)"},
                    FailureCase{"TextAsFlac", "text.flac", garbage, "(unsupported or corrupt)"},
                    FailureCase{"TextAsOgg", "text.ogg", garbage, "(unsupported or corrupt)"},
                    FailureCase{"TextAsMp3", "text.mp3", garbage, "(unsupported or corrupt)"},
                    FailureCase{"TextAsAac", "text.aac", garbage, "(unsupported or corrupt)"},
                    FailureCase{"TextAsM4a", "text.m4a", garbage, "(unsupported or corrupt)"},
                    FailureCase{"UnknownExtension", "notes.txt", garbage, "(unsupported or corrupt)"},
                    FailureCase{"ChineseNamedTextAsWav", "坏文件.wav", garbage, "(unsupported or corrupt)"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.label); });

TEST(AudioDecoding, MissingFileIsUnsupportedOrCorrupt)
{
    ScratchFolder scratch(currentTestName());
    const auto file = scratch.file("not-there.wav");
    std::vector<float> out;
    double seconds = 0;
    juce::String error;
    EXPECT_FALSE(decodeToStereo44k(formats(), file, out, seconds, error));
    EXPECT_EQ(error, "cannot decode: not-there.wav (unsupported or corrupt)");
}

// ---------------------------------------------------------------------------------------------
// Every format the open dialog offers, through the real encoders and decoders: the decoded audio has
// the expected length (lossy codecs add their delay and padding, bounded here) and matches the
// source once aligned: correlation per channel and level.

struct FormatCase
{
    const char* extension;
    int channels;
    int rate;
    // Encoder delay plus end padding that the decoded file may carry, in source frames: it shows as
    // extra frames and as a delay of the signal. ADTS AAC (1,024 frames of priming that the file does
    // not state) gets two codec frames; MP3 (LAME's header) and M4A state their delay and padding, and
    // Ogg its exact length, so theirs is 0.
    int codecSlackFrames;
    // How far the length may miss beyond that, in source frames: M4A's length is what the encoder
    // wrote as the last packet's duration, which FFmpeg's AAC encoder gets a few dozen frames wrong.
    int lengthTolerance;
    double minCorrelation;
    double maxLevelErrorDb;
};

void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.extension << " " << c.channels << "ch " << c.rate << " Hz";
}

class EveryFormat : public testing::TestWithParam<FormatCase>
{
};

TEST_P(EveryFormat, DecodesToTheExpectedLengthAndContent)
{
    const auto c = GetParam();
    ScratchFolder scratch(currentTestName());
    // A Chinese name on every format: files reach every decoder through JUCE's Unicode file streams.
    const auto file = scratch.file(juce::String(juce::CharPointer_UTF8("夜曲 测试")) + c.extension);
    constexpr double sourceSeconds = 1.5;
    const int sourceFrames = static_cast<int>(sourceSeconds * c.rate);
    writeOrFail(file, makeReference(c.channels, c.rate, sourceFrames), c.channels, c.rate);

    std::vector<float> out;
    double seconds = 0;
    juce::String error;
    ASSERT_TRUE(decodeToStereo44k(formats(), file, out, seconds, error)) << error;

    const long long frames = static_cast<long long>(out.size() / 2);
    const long long expected = expectedFrames(sourceFrames, c.rate);
    const int slack = static_cast<int>(expectedFrames(c.codecSlackFrames, c.rate) - 64);
    const int tolerance = static_cast<int>(expectedFrames(c.lengthTolerance, c.rate) - 64);
    EXPECT_GE(frames, expected - tolerance);
    EXPECT_LE(frames - expected, slack + tolerance);
    EXPECT_DOUBLE_EQ(seconds, frames / 44100.0);

    // The whole signal but its fades and the frames the length may miss.
    const int compared = static_cast<int>(expected) - 64 - 2 * 441 - tolerance;
    for (int ch = 0; ch < 2; ++ch)
    {
        const int sourceChannel = c.channels == 1 ? 0 : ch;
        const auto decoded = channelOf(out, ch);
        const auto reference =
            expectedChannel(sourceChannel, sourceFrames, c.rate, static_cast<int>(expected));
        const int lag = bestLag(decoded, reference, slack + 16);
        EXPECT_LE(lag, slack + 1) << "channel " << ch;
        const double corr = correlation(decoded, reference, lag, 441, compared);
        const double levelDb = rmsRatioDb(decoded, reference, lag, 441, compared);
        EXPECT_GT(corr, c.minCorrelation) << "channel " << ch << " at lag " << lag;
        EXPECT_NEAR(levelDb, 0.0, c.maxLevelErrorDb) << "channel " << ch << " at lag " << lag;
        RecordProperty(("ch" + std::to_string(ch) + "_lag").c_str(), lag);
        RecordProperty(("ch" + std::to_string(ch) + "_correlation").c_str(), std::to_string(corr));
        RecordProperty(("ch" + std::to_string(ch) + "_level_db").c_str(), std::to_string(levelDb));
    }
    RecordProperty("extra_frames", static_cast<int>(frames - expected));
    if (c.channels == 1)
    {
        EXPECT_EQ(channelOf(out, 0), channelOf(out, 1));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EveryFormat,
    testing::Values(
        FormatCase{".wav", 2, 44100, 0, 0, 0.9999, 0.05}, FormatCase{".wav", 2, 48000, 0, 0, 0.999, 0.1},
        FormatCase{".flac", 2, 44100, 0, 0, 0.9999, 0.05}, FormatCase{".flac", 1, 96000, 0, 0, 0.995, 0.1},
        FormatCase{".ogg", 2, 44100, 0, 0, 0.999, 0.3}, FormatCase{".ogg", 2, 48000, 0, 0, 0.999, 0.3},
        FormatCase{".mp3", 2, 44100, 0, 0, 0.995, 0.5}, FormatCase{".mp3", 1, 48000, 0, 0, 0.995, 0.5},
        FormatCase{".aac", 2, 44100, 2 * 1024, 0, 0.995, 0.3},
        FormatCase{".aac", 1, 22050, 2 * 1024, 0, 0.995, 0.3},
        FormatCase{".m4a", 2, 44100, 0, 64, 0.995, 0.3}, FormatCase{".m4a", 2, 48000, 0, 64, 0.995, 0.3},
        FormatCase{".m4a", 1, 32000, 0, 64, 0.995, 0.3}),
    [](const testing::TestParamInfo<FormatCase>& info)
    {
        return std::string(info.param.extension + 1) + "_" + std::to_string(info.param.channels) + "ch_" +
               std::to_string(info.param.rate);
    });
