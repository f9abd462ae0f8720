/*
 * Tests the waveform view's progress line, its click marker and its handling of narrow widths. The
 * static progressLineX is checked on its own over clamped, non-finite and too-narrow inputs. A
 * fixture then writes a real two-second WAV file and waits for the thumbnail cache's thread to
 * load it before painting images and sending clicks. Painted pixels are counted by colour to place
 * the accent line, its dark edges and the marker.
 */
#include "tovanel/WaveformComponent.h"
#include "support/AppTestSupport.h"
#include "support/PageTestSupport.h"
#include "tovanel/DeckComponent.h"

#include "ScratchFolder.h"
#include "TestAudioFiles.h"

#include "tovanel/AudioDecoding.h"
#include "tovanel/Palette.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovanel
{
namespace
{
using apptest::countColour;
using apptest::hasColour;
using apptest::mouseAt;
using apptest::paintToImage;

// Non-finite fractions check that progressLineX falls back to the left end instead of using them.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// expectedX is -1 when the width leaves no room for a line.
struct LineCase
{
    int width;
    double fraction;
    int expectedX; // -1: no line
};

// Gives failure messages a readable description of the case.
void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << "width " << c.width << " at " << c.fraction << " -> " << c.expectedX;
}

class ProgressLineX : public testing::TestWithParam<LineCase>
{
};

TEST_P(ProgressLineX, IsClampedGuardedAndTruncated)
{
    const LineCase c = GetParam();
    EXPECT_EQ(WaveformComponent::progressLineX(c.width, c.fraction), c.expectedX);
}

// The line spans x = 4 to width - 4: for width 208, 0.333 gives 4 + trunc(0.333 * 200) = 4 + 66 =
// 70. Values above 1 clamp to 204, negative ones to 4, and NaN and both infinities give 4. Width 9
// leaves a span of 1, giving 5 at 1.0, and width 8 or less gives -1.
INSTANTIATE_TEST_SUITE_P(Waveform, ProgressLineX,
                         testing::Values(LineCase{208, 0.0, 4}, LineCase{208, 0.5, 104},
                                         LineCase{208, 1.0, 204}, LineCase{208, 1.7, 204},
                                         LineCase{208, -0.2, 4}, LineCase{208, 0.333, 70},
                                         LineCase{208, nan, 4}, LineCase{208, inf, 4}, LineCase{208, -inf, 4},
                                         LineCase{9, 1.0, 5}, LineCase{8, 0.5, -1}, LineCase{0, 0.5, -1},
                                         LineCase{-3, 0.5, -1}),
                         [](const testing::TestParamInfo<LineCase>& info)
                         {
                             // A test name cannot hold a minus sign, so a negative width is named
                             // as 0; the index keeps names unique.
                             return "case" + std::to_string(info.index) + "_width" +
                                    std::to_string(info.param.width < 0 ? 0 : info.param.width);
                         });

// A waveform over a real two-second WAV file, loaded by the thumbnail cache's own thread.
class WaveformWithFile : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The formats must be registered before setFile, or the WAV file could not be read.
        registerAudioFormats(formats);
        juce::String error;
        // Two channels at 44100 Hz with 88200 samples make exactly two seconds.
        ASSERT_TRUE(testsupport::writeAudioFile(audioFile, testsupport::makeReference(2, 44100.0, 88200), 2,
                                                44100, error))
            << error;
        waveform.setSize(208, 60);
        waveform.onPositionClicked = [this](double s) { clicked.push_back(s); };
        waveform.setFile(audioFile);
        // Loading happens on the cache's thread, so the messages are pumped for up to 10 s until
        // the length shows more than 1.9 s.
        ASSERT_TRUE(apptest::pumpMessagesUntil([this] { return waveform.getTotalLength() > 1.9; }, 10000));
    }

    testsupport::ScratchFolder scratch{"waveform"};
    juce::File audioFile = scratch.file("two-seconds.wav");
    juce::AudioFormatManager formats;
    juce::AudioThumbnailCache cache{10};
    WaveformComponent waveform{formats, cache};
    std::vector<double> clicked;
};

TEST_F(WaveformWithFile, ProgressLineIsDrawnInAccentWithADarkEdgeAtEveryFraction)
{
    for (const auto& [fraction, x] : std::vector<std::pair<double, int>>{
             {0.0, 4}, {0.5, 104}, {1.0, 204}, {1.7, 204}, {-0.2, 4}, {nan, 4}})
    {
        waveform.setProgress(fraction);
        const juce::Image image = paintToImage(waveform);
        SCOPED_TRACE(testing::Message() << "fraction " << fraction);
        // A 2-pixel line centred on x covers the columns x - 1 and x.
        EXPECT_EQ(countColour(image, {x - 1, 8, 2, 44}, Palette::accent), 88);
        // The dark edge keeps it apart from the accent-dim waveform.
        EXPECT_EQ(countColour(image, {x - 2, 8, 1, 44}, Palette::background), 44);
        EXPECT_EQ(countColour(image, {x + 1, 8, 1, 44}, Palette::background), 44);
        // Nowhere else.
        EXPECT_EQ(countColour(image, waveform.getLocalBounds(), Palette::accent), 2 * 52);
    }
}

TEST_F(WaveformWithFile, ClickMarksTheTimeAndReportsSeconds)
{
    const double total = waveform.getTotalLength();
    waveform.mouseDown(mouseAt(waveform, 54.0f, 30.0f)); // (54 - 4) / 200 = 0.25
    ASSERT_EQ(clicked.size(), 1u);
    EXPECT_NEAR(clicked[0], total * 0.25, 1e-9);
    EXPECT_NEAR(waveform.getMarkerSeconds(), total * 0.25, 1e-9);

    // The marker line at mx + 4 = 54 in the secondary text colour, with its label beside it.
    waveform.setProgress(1.0);
    const juce::Image image = paintToImage(waveform);
    EXPECT_EQ(countColour(image, {54, 20, 1, 30}, Palette::textDim), 30);
    EXPECT_GT(countColour(image, {58, 4, 60, 14}, Palette::textDim, 40), 0);

    waveform.mouseDown(mouseAt(waveform, 1.0f, 30.0f));
    waveform.mouseDown(mouseAt(waveform, 207.0f, 30.0f));
    ASSERT_EQ(clicked.size(), 3u);
    // Clicks left of the 4-pixel inset or right of the span clamp to the start and the end of the
    // file.
    EXPECT_EQ(clicked[1], 0.0);
    EXPECT_EQ(clicked[2], total);
}

TEST_F(WaveformWithFile, NewFileClearsMarkerAndProgressAtOnce)
{
    waveform.setProgress(0.6);
    waveform.mouseDown(mouseAt(waveform, 100.0f, 10.0f));
    waveform.setFile(audioFile);
    // setFile clears progress and marker at once, without waiting for the new file to load.
    EXPECT_EQ(waveform.getProgress(), 0.0);
    EXPECT_LT(waveform.getMarkerSeconds(), 0.0);
    waveform.clearFile();
    EXPECT_EQ(waveform.getTotalLength(), 0.0);
    waveform.mouseDown(mouseAt(waveform, 100.0f, 10.0f));
    // After clearFile the total length is 0, so no seconds can be derived and the click reports
    // nothing.
    EXPECT_EQ(clicked.size(), 1u); // a click on an empty waveform reports nothing
}

TEST_F(WaveformWithFile, ANarrowWaveformPaintsAndIgnoresClicksWithoutDividing)
{
    // Each of these widths leaves no span between the insets, so the line is skipped and clicks
    // are dropped.
    for (int width : {8, 5, 0})
    {
        waveform.setSize(width, 40);
        waveform.setProgress(0.5);
        waveform.mouseDown(mouseAt(waveform, 3.0f, 10.0f));
        const juce::Image image = paintToImage(waveform);
        EXPECT_EQ(countColour(image, image.getBounds(), Palette::accent), 0) << "width " << width;
    }
    EXPECT_TRUE(clicked.empty());
}
} // namespace
} // namespace tovanel
