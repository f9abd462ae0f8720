/*
 * Tests the queue list against an EngineAdapter whose track list the fixture fills under the
 * adapter's lock before refreshing the list. Row painting is checked by drawing single rows into
 * images and counting palette colours in fixed rectangles. Selection is driven through the list
 * box's own row components and key handling, so that changes the user makes reach onTrackSelected
 * while programmatic ones do not. Further tests cover the keyboard-driven buttons, tooltips, a
 * reorder with no refresh, and the layout at one fixed size.
 */
#include "tovanel/QueueComponent.h"
#include "support/AppTestSupport.h"
#include "support/PageTestSupport.h"
#include "tovanel/Utf8Text.h"

#include "tovanel/AudioDecoding.h"
#include "tovanel/Palette.h"

#include <gtest/gtest.h>

namespace tovanel
{
namespace
{
using apptest::countColour;
using apptest::drainMessages;
using apptest::mouseAt;
using apptest::paintToImage;

// The file name and analysis path come from the title, so "Alpha" gives "Alpha.mp3" and
// "/music/Alpha.mp3". Every record shares bpm 125.5 and key 8B, which keeps the right column text
// predictable.
TrackRecord record(const std::string& title, bool measured, bool missing)
{
    TrackRecord r;
    r.title = title;
    r.fileName = title + ".mp3";
    r.analysis.path = "/music/" + r.fileName;
    r.measured = measured;
    r.missing = missing;
    r.bpm = 125.5;
    r.camelot = "8B";
    return r;
}

class QueuePage : public testing::Test
{
  protected:
    void SetUp() override
    {
        registerAudioFormats(formats);
        // The row order matters to the colour tests: row 0 is measured and present, row 1 is
        // unmeasured, and row 2 is measured but missing.
        setTracks({record("Alpha", true, false), record("Beta", false, false), record("Gamma", true, true)});
        queue.onTrackSelected = [this](int row) { selections.push_back(row); };
        // The expected bounds in the Layout test follow from this 593 by 382 size.
        queue.setSize(593, 382);
        queue.refreshList();
    }

    void setTracks(std::vector<TrackRecord> list)
    {
        {
            // The lock is released at the end of this inner scope, before refreshList reads the
            // tracks.
            const auto lock = adapter.lockTracks();
            adapter.tracks = std::move(list);
        }
        queue.refreshList();
    }

    juce::Image paintRow(int row, bool selected)
    {
        // The image is cleared to transparent, so any pixel the row does not paint keeps alpha 0.
        juce::Image image(juce::Image::ARGB, 560, 28, true);
        juce::Graphics g(image);
        queue.paintListBoxItem(row, g, 560, 28, selected);
        return image;
    }

    juce::AudioFormatManager formats;
    EngineAdapter adapter{formats};
    QueueComponent queue{adapter};
    std::vector<int> selections;
};

TEST_F(QueuePage, RightColumnTexts)
{
    // A measured, present track shows its bpm with two decimals, then the key.
    EXPECT_EQ(QueueComponent::rightColumnText(record("a", true, false)), utf8("125.50  ·  8B"));
    EXPECT_EQ(QueueComponent::rightColumnText(record("a", false, false)), utf8("未测量"));
    EXPECT_EQ(QueueComponent::rightColumnText(record("a", true, true)), utf8("不在本机"));
}

TEST_F(QueuePage, RowsAreColouredByStateAndTheSelectedOneIsMarked)
{
    // The left text area spans x 8 to 438 and the right one x 438 to 552, so the two rectangles
    // touch without overlapping.
    const juce::Rectangle<int> leftText(8, 0, 560 - 130, 28);
    const juce::Rectangle<int> rightText(560 - 122, 0, 114, 28);

    const juce::Image present = paintRow(0, false);
    EXPECT_GT(countColour(present, leftText, Palette::text), 0);
    EXPECT_EQ(countColour(present, leftText, Palette::warn), 0);
    EXPECT_GT(countColour(present, rightText, Palette::textDim), 0);
    EXPECT_EQ(present.getPixelAt(1, 14).getAlpha(), 0); // nothing behind an unselected row

    const juce::Image missing = paintRow(2, false);
    EXPECT_GT(countColour(missing, leftText, Palette::warn), 0);
    EXPECT_EQ(countColour(missing, leftText, Palette::text), 0);

    const juce::Image unmeasured = paintRow(1, false);
    EXPECT_GT(countColour(unmeasured, leftText, Palette::text), 0);

    const juce::Image selected = paintRow(1, true);
    // The selected row has a 3-pixel accent strip down its full 28-pixel height, which is 84
    // pixels.
    EXPECT_EQ(countColour(selected, {0, 0, 3, 28}, Palette::accent), 3 * 28);
    EXPECT_TRUE(apptest::hasColour(selected.getPixelAt(300, 1), Palette::raised));

    // Rows past the list (a stale count) draw nothing.
    const juce::Image stale = paintRow(3, true);
    // Row 3 is past the three records, so painting it must not draw the selected background.
    EXPECT_EQ(countColour(stale, stale.getBounds(), Palette::raised), 0);
}

TEST_F(QueuePage, ClickAndArrowKeysSelectAndReport)
{
    ASSERT_EQ(queue.getNumRows(), 3);
    // The list box's own row component for row 1, as a click would reach it.
    auto* content = queue.listBox.getViewport()->getViewedComponent();
    ASSERT_NE(content, nullptr);
    // With 28-pixel rows, y 38 lands in row 1, and the check against content ensures a row
    // component was hit.
    auto* rowComponent = content->getComponentAt(40, 28 + 10);
    ASSERT_NE(rowComponent, nullptr);
    ASSERT_NE(rowComponent, content);
    rowComponent->mouseDown(mouseAt(*rowComponent, 40.0f, 10.0f));
    rowComponent->mouseUp(mouseAt(*rowComponent, 40.0f, 10.0f));
    ASSERT_FALSE(selections.empty());
    EXPECT_EQ(selections.back(), 1);

    // From row 1, down moves the selection to 2, and two presses of up then move it to 0.
    EXPECT_TRUE(queue.listBox.keyPressed(juce::KeyPress(juce::KeyPress::downKey)));
    EXPECT_EQ(selections.back(), 2);
    EXPECT_TRUE(queue.listBox.keyPressed(juce::KeyPress(juce::KeyPress::upKey)));
    EXPECT_TRUE(queue.listBox.keyPressed(juce::KeyPress(juce::KeyPress::upKey)));
    EXPECT_EQ(selections.back(), 0);

    queue.listBox.deselectAllRows();
    EXPECT_EQ(selections.back(), -1);
}

TEST_F(QueuePage, ShownSelectionIsNotReported)
{
    // showSelectedRow changes the selection without calling onTrackSelected, while selectRow
    // reports it once.
    queue.showSelectedRow(2);
    EXPECT_EQ(queue.getSelectedRow(), 2);
    queue.showSelectedRow(-1);
    EXPECT_EQ(queue.getSelectedRow(), -1);
    EXPECT_TRUE(selections.empty());
    queue.selectRow(1);
    EXPECT_EQ(selections, std::vector<int>{1});
}

TEST_F(QueuePage, ButtonsFireByKeyboardEvenWithAnEmptyList)
{
    setTracks({});
    EXPECT_EQ(queue.getNumRows(), 0);
    int adds = 0, seeds = 0;
    queue.onAddSongs = [&](const juce::Array<juce::File>& files)
    {
        EXPECT_TRUE(files.isEmpty());
        ++adds;
    };
    queue.onImportSeed = [&] { ++seeds; };
    EXPECT_TRUE(apptest::pressKey(queue.addSongsButton, juce::KeyPress(juce::KeyPress::returnKey)));
    EXPECT_TRUE(apptest::pressKey(queue.importSeedButton, juce::KeyPress(juce::KeyPress::returnKey)));
    // The counts are checked only after pending messages have been delivered.
    drainMessages();
    EXPECT_EQ(adds, 1);
    EXPECT_EQ(seeds, 1);
}

TEST_F(QueuePage, ReorderShowsAtTheNextPaintAndTooltipsGiveWholeTitles)
{
    {
        // The tracks are reordered with no refreshList call, yet the next paint and tooltip
        // already show Gamma in row 0.
        const auto lock = adapter.lockTracks();
        std::swap(adapter.tracks[0], adapter.tracks[2]);
        adapter.tracks[0].artist = "Someone";
    }
    EXPECT_GT(countColour(paintRow(0, false), {8, 0, 430, 28}, Palette::warn), 0);
    EXPECT_EQ(queue.getTooltipForRow(0), utf8("Gamma — Someone"));
    // A row past the list gives an empty tooltip.
    EXPECT_EQ(queue.getTooltipForRow(7), juce::String());
}

TEST_F(QueuePage, Layout)
{
    // The buttons sit 8 pixels above the bottom, at 382 - 8 - 30 = 344. The list is 593 - 16 = 577
    // wide and ends 6 pixels above them, and the label fills 316 to 585.
    EXPECT_EQ(queue.addSongsButton.getBounds(), juce::Rectangle<int>(8, 344, 110, 30));
    EXPECT_EQ(queue.importSeedButton.getBounds(), juce::Rectangle<int>(126, 344, 190, 30));
    EXPECT_EQ(queue.formatsLabel.getBounds(), juce::Rectangle<int>(316, 344, 269, 30));
    EXPECT_EQ(queue.listBox.getBounds(), juce::Rectangle<int>(8, 8, 577, 330));
}
} // namespace
} // namespace tovanel
