// Damaged and hostile audio files: decoding stays finite, bounded by the data the file really holds,
// and never blocks on something that is not a regular file.
#include "tovanel/AudioDecoding.h"
#include "tovanel/EngineAdapter.h"
#include "tovanel/FfmpegAudioFormat.h"

#include "AdapterTestSupport.h"
#include "ScratchFolder.h"
#include "TestAudioFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <future>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tovanel;
using namespace tovanel::testsupport;

namespace
{
void put16(std::string& s, unsigned v)
{
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string& s, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put64(std::string& s, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string fmtChunk(int format, int channels, int rate, int bits)
{
    std::string s = "fmt ";
    put32(s, 16);
    put16(s, static_cast<unsigned>(format));
    put16(s, static_cast<unsigned>(channels));
    put32(s, static_cast<std::uint32_t>(rate));
    put32(s, static_cast<std::uint32_t>(rate * channels * bits / 8));
    put16(s, static_cast<unsigned>(channels * bits / 8));
    put16(s, static_cast<unsigned>(bits));
    return s;
}

// A WAV file whose data chunk states `claimedBytes` while holding `data`.
std::string wavFile(int format, int channels, int rate, int bits, const std::string& data,
                    std::uint32_t claimedBytes)
{
    std::string body = "WAVE" + fmtChunk(format, channels, rate, bits) + "data";
    put32(body, claimedBytes);
    body += data;
    std::string s = "RIFF";
    put32(s, static_cast<std::uint32_t>(body.size()));
    return s + body;
}

// An RF64 file whose ds64 chunk states `claimedBytes` of data while holding `data`.
std::string rf64File(int channels, int rate, int bits, const std::string& data, std::uint64_t claimedBytes)
{
    std::string body = "WAVEds64";
    put32(body, 28);
    put64(body, claimedBytes + 36);
    put64(body, claimedBytes);
    put64(body, claimedBytes / static_cast<std::uint64_t>(channels * bits / 8));
    put32(body, 0);
    body += fmtChunk(1, channels, rate, bits) + "data";
    put32(body, 0xFFFFFFFFu);
    body += data;
    std::string s = "RF64";
    put32(s, 0xFFFFFFFFu);
    return s + body;
}

// A WAVE_FORMAT_EXTENSIBLE WAV of 16-bit PCM with this channel mask.
std::string extensibleWavFile(int channels, int rate, std::uint32_t channelMask, const std::string& data)
{
    std::string body = "WAVEfmt ";
    put32(body, 40);
    put16(body, 0xFFFE);
    put16(body, static_cast<unsigned>(channels));
    put32(body, static_cast<std::uint32_t>(rate));
    put32(body, static_cast<std::uint32_t>(rate * channels * 2));
    put16(body, static_cast<unsigned>(channels * 2));
    put16(body, 16);
    put16(body, 22); // the extension's size
    put16(body, 16); // valid bits
    put32(body, channelMask);
    const unsigned char pcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
    body.append(reinterpret_cast<const char*>(pcmGuid), sizeof(pcmGuid));
    body += "data";
    put32(body, static_cast<std::uint32_t>(data.size()));
    body += data;
    std::string s = "RIFF";
    put32(s, static_cast<std::uint32_t>(body.size()));
    return s + body;
}

// 16-bit samples of a 441 Hz tone at half level, never 0 at a frame's first sample.
std::string pcm16Tone(int frames, int channels)
{
    std::string s;
    for (int i = 0; i < frames; ++i)
        for (int ch = 0; ch < channels; ++ch)
            put16(s, static_cast<unsigned>(static_cast<std::int16_t>(
                         16384.0 * std::sin(2.0 * 3.14159265358979 * 441.0 * (i + 0.25) / 44100.0))));
    return s;
}

std::string floatSamples(const std::vector<float>& samples)
{
    std::string s(samples.size() * sizeof(float), '\0');
    std::memcpy(&s[0], samples.data(), s.size());
    return s;
}

void writeBytes(const juce::File& file, const std::string& bytes)
{
    ASSERT_TRUE(file.replaceWithData(bytes.data(), bytes.size()));
}

bool allFinite(const std::vector<float>& samples)
{
    for (float s : samples)
        if (!std::isfinite(s))
            return false;
    return true;
}

struct Decoded
{
    bool ok = false;
    std::vector<float> samples;
    double seconds = 0.0;
    juce::String error;
    std::int64_t frames() const { return static_cast<std::int64_t>(samples.size() / 2); }
};

Decoded decode(const juce::File& file)
{
    Decoded d;
    d.ok = decodeToStereo44k(programFormats(), file, d.samples, d.seconds, d.error);
    return d;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Non-finite samples: a float WAV holding NaN and infinities decodes with 0 in their place, at the
// file's own rate and through the resampler (whose filters would otherwise carry a NaN on for ever).

class NonFiniteSamples : public testing::TestWithParam<int>
{
};

TEST_P(NonFiniteSamples, DecodeAsSilenceAndLeaveTheRestIntact)
{
    const int rate = GetParam();
    ScratchFolder scratch(currentTestName());
    const auto file = scratch.file("nan.wav");
    constexpr int frames = 20000;
    std::vector<float> samples(2 * frames);
    for (int i = 0; i < frames; ++i)
        samples[2 * i] = samples[2 * i + 1] = 0.25f * static_cast<float>(std::sin(0.05 * i));
    samples[2 * 100] = std::numeric_limits<float>::quiet_NaN();
    samples[2 * 101 + 1] = std::numeric_limits<float>::infinity();
    samples[2 * 5000] = -std::numeric_limits<float>::infinity();
    writeBytes(
        file, wavFile(3, 2, rate, 32, floatSamples(samples), static_cast<std::uint32_t>(samples.size() * 4)));

    const Decoded d = decode(file);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_TRUE(allFinite(d.samples));
    // The signal after the damaged samples is still there.
    float late = 0.0f;
    for (std::size_t i = d.samples.size() / 2; i < d.samples.size(); ++i)
        late = std::max(late, std::abs(d.samples[i]));
    EXPECT_GT(late, 0.2f);
}

INSTANTIATE_TEST_SUITE_P(Rates, NonFiniteSamples, testing::Values(44100, 48000, 22050),
                         [](const testing::TestParamInfo<int>& info)
                         { return std::to_string(info.param) + "Hz"; });

// ---------------------------------------------------------------------------------------------
// Files whose header claims far more audio than they hold: decoding follows the data, so it takes
// the time and memory of what is there and gives the frames that are there (plus the usual 64).

TEST(LongClaim, WavClaimingAnHourGivesTheFramesItHolds)
{
    ScratchFolder scratch(currentTestName());
    const auto file = scratch.file("hour.wav");
    constexpr int frames = 1000;
    const std::uint32_t hourBytes = 3600u * 44100u * 4u;
    writeBytes(file, wavFile(1, 2, 44100, 16, pcm16Tone(frames, 2), hourBytes));
    ASSERT_LT(file.getSize(), 4200);

    const Decoded d = decode(file);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.frames(), frames + 64);
    EXPECT_TRUE(allFinite(d.samples));
}

TEST(LongClaim, Rf64ClaimingTwoToTheSixtySecondBytesGivesTheFramesItHolds)
{
    ScratchFolder scratch(currentTestName());
    for (const int rate : {44100, 1000})
    {
        const auto file = scratch.file("huge" + juce::String(rate) + ".wav");
        constexpr int frames = 1000;
        writeBytes(file, rf64File(2, rate, 16, pcm16Tone(frames, 2), std::uint64_t{1} << 62));
        const Decoded d = decode(file);
        ASSERT_TRUE(d.ok) << rate << " Hz: " << d.error;
        const std::int64_t expected = (std::int64_t{frames} * 44100 + rate - 1) / rate + 64;
        EXPECT_NEAR(static_cast<double>(d.frames()), static_cast<double>(expected), 44100.0 / rate + 1)
            << rate << " Hz";
    }
}

// FLAC states its length in its stream header; JUCE's reader believes it and pads with silence, and
// cannot tell where its data ended: the file is refused after a bounded amount of that silence.
TEST(LongClaim, FlacClaimingDaysIsRefusedClearly)
{
    ScratchFolder scratch(currentTestName());
    for (const int frames : {0, 3000})
    {
        const auto file = scratch.file("days" + juce::String(frames) + ".flac");
        juce::String error;
        ASSERT_TRUE(writeAudioFile(file, frames > 0 ? makeReference(2, 44100, frames) : std::vector<float>{},
                                   2, 44100, error))
            << error;
        juce::MemoryBlock bytes;
        ASSERT_TRUE(file.loadFileAsData(bytes));
        ASSERT_GE(bytes.getSize(), 26u);
        auto* b = static_cast<unsigned char*>(bytes.getData());
        ASSERT_EQ(std::memcmp(b, "fLaC", 4), 0);
        // The low 32 of STREAMINFO's 36-bit total-samples field: 4,294,967,295 frames, 27 hours.
        b[21] |= 0x0F;
        b[22] = b[23] = b[24] = b[25] = 0xFF;
        ASSERT_TRUE(file.replaceWithData(bytes.getData(), bytes.getSize()));

        std::vector<float> out{0.5f, 0.5f};
        double seconds = 3.0;
        error.clear();
        EXPECT_FALSE(decodeToStereo44k(programFormats(), file, out, seconds, error));
        EXPECT_EQ(error,
                  "cannot decode: " + file.getFileName() + " (holds less audio than its header states)");
        EXPECT_EQ(out, (std::vector<float>{0.5f, 0.5f}));
    }
}

// ---------------------------------------------------------------------------------------------
// Impossible headers are refused rather than read.

TEST(ImpossibleHeader, RefusedAsUnsupportedOrCorrupt)
{
    ScratchFolder scratch(currentTestName());
    struct Case
    {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        // JUCE's PCM reader never advances through frames larger than its copy buffer.
        {"many-channels.wav", wavFile(1, 3000, 44100, 16, std::string(6000 * 4, '\x01'), 6000 * 4)},
        {"one-hertz.wav", wavFile(1, 2, 1, 16, pcm16Tone(100, 2), 400)},
        // JUCE's reader would add this data length to its position in a signed 64-bit value.
        {"rf64-beyond-int64.wav", rf64File(2, 44100, 16, pcm16Tone(100, 2), 0x7FFFFFFFFFFFFFFFull)},
    };
    for (const Case& c : cases)
    {
        const auto file = scratch.file(c.name);
        writeBytes(file, c.bytes);
        const Decoded d = decode(file);
        EXPECT_FALSE(d.ok) << c.name;
        EXPECT_EQ(d.error, "cannot decode: " + file.getFileName() + " (unsupported or corrupt)");
    }
}

// ---------------------------------------------------------------------------------------------
// WAVE_FORMAT_EXTENSIBLE: JUCE's reader makes a speaker of every bit of the channel mask and a
// numbered channel of every channel beyond them, past the last channel type it knows when there are
// many (undefined behaviour). A mask with bits no speaker has decodes as the same audio without that
// mask; a file with more channels than any real one is refused before JUCE reads its header.

struct ChannelMaskCase
{
    const char* name;
    int channels;
    std::uint32_t mask;
    bool decodes;
};

void PrintTo(const ChannelMaskCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExtensibleChannelMask : public testing::TestWithParam<ChannelMaskCase>
{
};

TEST_P(ExtensibleChannelMask, DecodesAsWithoutTheMaskOrIsRefused)
{
    const ChannelMaskCase& c = GetParam();
    ScratchFolder scratch(currentTestName());
    const std::string pcm = pcm16Tone(c.decodes ? 2000 : 10, c.channels);
    const auto file = scratch.file("extensible.wav");
    writeBytes(file, extensibleWavFile(c.channels, 44100, c.mask, pcm));

    const Decoded d = decode(file);
    if (!c.decodes)
    {
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.error, "cannot decode: extensible.wav (unsupported or corrupt)");
        return;
    }
    ASSERT_TRUE(d.ok) << d.error;
    const auto plainFile = scratch.file("plain.wav");
    writeBytes(plainFile, wavFile(1, c.channels, 44100, 16, pcm, static_cast<std::uint32_t>(pcm.size())));
    const Decoded plain = decode(plainFile);
    ASSERT_TRUE(plain.ok) << plain.error;
    EXPECT_EQ(d.samples, plain.samples);
}

INSTANTIATE_TEST_SUITE_P(Masks, ExtensibleChannelMask,
                         testing::Values(ChannelMaskCase{"StereoSpeakers", 2, 0x3, true},
                                         ChannelMaskCase{"UnknownSpeakerBits", 2, 0xFFFC0003u, true},
                                         ChannelMaskCase{"OnlyTheHighestBit", 2, 0x80000000u, true},
                                         ChannelMaskCase{"EveryBit", 6, 0xFFFFFFFFu, true},
                                         ChannelMaskCase{"NoSpeakerForManyChannels", 64, 0x0, true},
                                         ChannelMaskCase{"MoreChannelsThanChannelTypes", 200, 0x80000001u,
                                                         false},
                                         ChannelMaskCase{"ThousandsOfChannels", 3000, 0x0, false}),
                         [](const testing::TestParamInfo<ChannelMaskCase>& info)
                         { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Only regular files are opened: a FIFO named like an audio file would block the open for ever.

TEST(NotARegularFile, FifoAndFolderFailWithoutBlocking)
{
    ScratchFolder scratch(currentTestName());
    const auto fifo = scratch.file("pipe.mp3");
    ASSERT_EQ(::mkfifo(fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto folder = scratch.file("folder.wav");
    ASSERT_TRUE(folder.createDirectory());

    for (const juce::File& file : {fifo, folder})
    {
        auto result = std::async(std::launch::async, [file] { return decode(file); });
        if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        {
            // Let the blocked open go, so the test ends and reports instead of hanging.
            const int writer = ::open(fifo.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
            ADD_FAILURE() << "decoding " << file.getFileName() << " blocked";
            continue;
        }
        const Decoded d = result.get();
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.error, "cannot decode: " + file.getFileName() + " (unsupported or corrupt)");
    }

    // Importing it gives the decoder's text and adds nothing.
    EngineAdapter adapter(programFormats());
    auto import = std::async(std::launch::async,
                             [&adapter, fifo]
                             {
                                 juce::String error;
                                 const bool ok = adapter.importFile(fifo, error);
                                 return std::make_pair(ok, error);
                             });
    if (import.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    {
        const int writer = ::open(fifo.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
        FAIL() << "importing a FIFO blocked";
    }
    const auto [ok, error] = import.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "cannot decode: pipe.mp3 (unsupported or corrupt)");
    EXPECT_TRUE(adapter.tracks.empty());
}

// ---------------------------------------------------------------------------------------------
// MP3 goes through FFmpeg, never JUCE's own decoder, and comes out gapless.

TEST(Mp3Decoding, ReadByFfmpegWithoutTheEncoderDelay)
{
    juce::AudioFormatManager& formats = programFormats();
    for (int i = 0; i < formats.getNumKnownFormats(); ++i)
    {
        juce::AudioFormat* format = formats.getKnownFormat(i);
        if (format->canHandleFile(juce::File("/music/song.mp3")))
        {
            EXPECT_NE(dynamic_cast<FfmpegAudioFormat*>(format), nullptr) << format->getFormatName();
        }
    }

    // A click at frame 22,050 of a LAME file decodes at frame 22,050: no 1,105-frame lead-in.
    ScratchFolder scratch(currentTestName());
    const auto file = scratch.file("click.mp3");
    std::vector<float> samples(2 * 44100, 0.0f);
    for (int i = 0; i < 32; ++i)
        samples[2 * (22050 + i)] = samples[2 * (22050 + i) + 1] = 0.8f * (i % 2 == 0 ? 1.0f : -1.0f);
    juce::String error;
    ASSERT_TRUE(writeAudioFile(file, samples, 2, 44100, error)) << error;
    const Decoded d = decode(file);
    ASSERT_TRUE(d.ok) << d.error;
    std::int64_t loudest = 0;
    for (std::int64_t f = 0; f < d.frames(); ++f)
        if (std::abs(d.samples[static_cast<std::size_t>(2 * f)]) >
            std::abs(d.samples[static_cast<std::size_t>(2 * loudest)]))
            loudest = f;
    EXPECT_NEAR(static_cast<double>(loudest), 22050.0 + 16.0, 24.0);
    EXPECT_NEAR(static_cast<double>(d.frames()), 44100.0 + 64.0, 64.0);
}
