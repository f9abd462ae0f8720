// A sample that is not finite reaching the audio callback (from a plug-in, say) is played as
// silence and never enters the output compressor, whose state would keep it and make every later
// block NaN.
#include "tovanel/EngineAdapter.h"

#include "AdapterTestSupport.h"
#include "EngineAdapterProbe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tovanel;
using namespace tovanel::testsupport;

namespace
{
std::vector<float> tone(int frames, float level)
{
    std::vector<float> out(2 * static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i)
        out[2 * i] = out[2 * i + 1] = level * static_cast<float>(std::sin(0.03 * i));
    return out;
}

// Plays `frames` through the callback and answers what came out, interleaved.
std::vector<float> play(EngineAdapter& adapter, const std::vector<float>& frames)
{
    const int n = static_cast<int>(frames.size() / 2);
    EXPECT_EQ(EngineAdapterProbe::ring(adapter).write(frames.data(), n), n);
    juce::AudioBuffer<float> buffer(2, n);
    adapter.getNextAudioBlock(juce::AudioSourceChannelInfo(&buffer, 0, n));
    std::vector<float> out(frames.size());
    for (int i = 0; i < n; ++i)
        for (int ch = 0; ch < 2; ++ch)
            out[2 * static_cast<std::size_t>(i) + static_cast<std::size_t>(ch)] = buffer.getSample(ch, i);
    return out;
}
} // namespace

class NonFiniteInTheCallback : public testing::TestWithParam<bool>
{
};

TEST_P(NonFiniteInTheCallback, IsSilenceAndLaterBlocksPlayOn)
{
    const bool compressor = GetParam();
    ClickTrackParams params{"a.wav", "Track A", "Artist One", 120.0, 0.05, 16, 220.0, "8A", 5.0};
    AdapterWithTracks fixture({params}, currentTestName());
    EngineAdapter& adapter = *fixture.adapter;
    adapter.rebuildEngine(true);
    ASSERT_TRUE(adapter.hasEngine());
    if (compressor)
        adapter.prepareToPlay(512, 44100.0);
    adapter.finished.store(true); // the callback plays out what the ring holds

    std::vector<float> poisoned = tone(512, 0.5f);
    poisoned[100] = std::numeric_limits<float>::quiet_NaN();
    poisoned[301] = std::numeric_limits<float>::infinity();
    poisoned[302] = -std::numeric_limits<float>::infinity();
    const std::vector<float> first = play(adapter, poisoned);
    for (std::size_t i = 0; i < first.size(); ++i)
        ASSERT_TRUE(std::isfinite(first[i])) << "sample " << i;
    EXPECT_EQ(first[100], 0.0f);

    const std::vector<float> clean = tone(512, 0.5f);
    const std::vector<float> later = play(adapter, clean);
    float peak = 0.0f;
    for (std::size_t i = 0; i < later.size(); ++i)
    {
        ASSERT_TRUE(std::isfinite(later[i])) << "sample " << i;
        peak = std::max(peak, std::abs(later[i]));
    }
    EXPECT_GT(peak, 0.4f); // a tone below the threshold passes the compressor nearly unchanged
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutCompressor, NonFiniteInTheCallback, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info)
                         { return info.param ? "WithCompressor" : "WithoutCompressor"; });
