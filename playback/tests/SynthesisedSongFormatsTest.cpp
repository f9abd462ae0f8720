// A synthesised song written in every format the open dialog offers, imported through the
// adapter, keeps its beat grid: every kick is found, all shifted by one constant codec delay.
#include "tovanel/EngineAdapter.h"

#include "AdapterTestSupport.h"
#include "ScratchFolder.h"
#include "TestAudioFiles.h"

#include "testmusic/measure.h"
#include "testmusic/song.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace tovanel;
using namespace tovanel::testsupport;

namespace
{
struct FormatCase
{
    const char* extension;
    int sampleRate;
    int64_t delayFrames;  // encoder priming the decoder keeps, in frames at 44,100 Hz
    int64_t jitterFrames; // how far one kick may stray from that delay
};

void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.extension << "_" << c.sampleRate;
}

class SynthesisedSongFormats : public ::testing::TestWithParam<FormatCase>
{
};

TEST_P(SynthesisedSongFormats, ImportKeepsEveryKickOnTheGrid)
{
    const FormatCase format = GetParam();

    testmusic::SongParams params;
    params.bpm = 126.0;
    params.firstBeatSec = 0.5;
    params.lengthBeats = 32;
    params.sections = testmusic::typicalSections(params.lengthBeats);
    params.seed = 7;
    const testmusic::Song song = testmusic::synthesiseSong(params);

    // The song is made at 44,100 Hz; other file rates go through JUCE's resampler first, the
    // way a user's 48 kHz file would arrive.
    std::vector<float> fileSamples = song.samples;
    if (format.sampleRate != 44100)
    {
        const double ratio = 44100.0 / format.sampleRate;
        const int frames = static_cast<int>(song.frames() / ratio);
        juce::AudioBuffer<float> in(2, static_cast<int>(song.frames()));
        for (int64_t f = 0; f < song.frames(); ++f)
            for (int c = 0; c < 2; ++c)
                in.setSample(c, static_cast<int>(f), song.samples[static_cast<size_t>(2 * f + c)]);
        fileSamples.assign(static_cast<size_t>(2 * frames), 0.0f);
        for (int c = 0; c < 2; ++c)
        {
            juce::LagrangeInterpolator interpolator;
            std::vector<float> channel(static_cast<size_t>(frames));
            interpolator.process(ratio, in.getReadPointer(c), channel.data(), frames);
            for (int f = 0; f < frames; ++f)
                fileSamples[static_cast<size_t>(2 * f + c)] = channel[static_cast<size_t>(f)];
        }
    }

    ScratchFolder scratch("synthesised-formats");
    const juce::File file = scratch.file(juce::String("节拍 song.") + format.extension);
    juce::String error;
    ASSERT_TRUE(writeAudioFile(file, fileSamples, 2, format.sampleRate, error)) << error;

    EngineAdapter adapter(programFormats());
    ASSERT_TRUE(adapter.importFile(file, error)) << error;
    std::vector<float> decoded;
    {
        const auto lock = adapter.lockTracks();
        ASSERT_EQ(adapter.tracks.size(), 1u);
        decoded = adapter.tracks[0].samples.toVector();
    }

    const std::vector<int64_t> onsets = testmusic::detectOnsets(decoded);
    const auto matches =
        testmusic::matchOnsets(onsets, song.beatFrames, format.delayFrames + format.jitterFrames + 16);
    ASSERT_EQ(matches.size(), song.beatFrames.size());
    std::vector<int64_t> offsets;
    for (const auto& m : matches)
    {
        EXPECT_TRUE(m.found) << "kick at frame " << m.expected << " not found";
        if (m.found)
            offsets.push_back(m.offset);
    }
    ASSERT_FALSE(offsets.empty());
    std::vector<int64_t> sorted = offsets;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const int64_t median = sorted[sorted.size() / 2];
    // One delay for the whole file: the grid is intact, only shifted by the codec's priming.
    EXPECT_NEAR(median, format.delayFrames, format.sampleRate == 44100 ? 2 : 4);
    for (const int64_t offset : offsets)
        EXPECT_NEAR(offset, median, format.jitterFrames);
}

// ADTS AAC keeps its priming of 1,024 frames; MP3 (LAME's header) and M4A state theirs and the reader
// drops it, so an MP3 made by LAME sits on the grid at 0 frames (measured: 0 at 44.1 kHz, within the
// resampler's reach at 48 kHz). AAC's pre-echo can pull a kick that follows a quiet bar up to one
// short transform block (128 frames) early.
INSTANTIATE_TEST_SUITE_P(EveryOfferedFormat, SynthesisedSongFormats,
                         ::testing::Values(FormatCase{"wav", 44100, 0, 0}, FormatCase{"flac", 44100, 0, 0},
                                           FormatCase{"ogg", 44100, 0, 2}, FormatCase{"mp3", 44100, 0, 2},
                                           FormatCase{"aac", 44100, 1024, 128},
                                           FormatCase{"m4a", 44100, 0, 128}, FormatCase{"wav", 48000, 0, 4},
                                           FormatCase{"mp3", 48000, 0, 8}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                             return std::string(info.param.extension) + "_" +
                                    std::to_string(info.param.sampleRate);
                         });
} // namespace
