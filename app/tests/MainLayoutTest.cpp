/*
 * Pins the rectangles MainLayout::compute returns for the main window. It checks the exact values
 * at the 1100 x 780 start size and how one extra pixel of width splits between queue and pages. It
 * also checks how a narrow window squeezes the last toolbar buttons, and that a tiny window gives
 * no negative width or height.
 */
#include "tovanel/MainLayout.h"

#include <gtest/gtest.h>

namespace tovanel
{
namespace
{
using R = juce::Rectangle<int>;

TEST(MainLayout, StartSizeMatchesTheTable)
{
    const MainLayout l = MainLayout::compute({0, 0, 1100, 780});
    EXPECT_EQ(l.appTitle, R(8, 6, 154, 34));
    EXPECT_EQ(l.play, R(174, 4, 82, 38));
    EXPECT_EQ(l.skip, R(264, 4, 72, 38));
    EXPECT_EQ(l.mixNow, R(344, 4, 92, 38));
    EXPECT_EQ(l.mixSettings, R(444, 4, 82, 38));
    EXPECT_EQ(l.account, R(534, 4, 72, 38));
    EXPECT_EQ(l.effects, R(614, 4, 72, 38));
    EXPECT_EQ(l.currentDeck, R(6, 50, 1088, 182));
    EXPECT_EQ(l.nextDeck, R(6, 240, 1088, 102));
    EXPECT_EQ(l.queue, R(6, 350, 593, 382));
    EXPECT_EQ(l.pages, R(611, 350, 483, 382));
    EXPECT_EQ(l.status, R(8, 738, 1084, 18));
    EXPECT_EQ(l.info, R(8, 760, 1084, 18));
}

TEST(MainLayout, OnePixelWiderGivesTheQueueTheSameWidth)
{
    const MainLayout l = MainLayout::compute({0, 0, 1101, 780});
    // Width times 55 over 100 truncates, so 1100 and 1101 both give 605; minus a 6 px inset on
    // each side leaves 593, and the extra pixel goes to pages (483 to 484).
    EXPECT_EQ(l.queue, R(6, 350, 593, 382)); // 1101 * 55 / 100 = 605 before the inset
    EXPECT_EQ(l.pages, R(611, 350, 484, 382));
    EXPECT_EQ(l.currentDeck.getWidth(), 1089);
}

TEST(MainLayout, NarrowWindowSqueezesTheLastButtons)
{
    const MainLayout l = MainLayout::compute({0, 0, 600, 780});
    // At 600 wide, account is cut to end at 596 (534 + 62), and effects is left at zero width, not
    // negative.
    EXPECT_EQ(l.account, R(534, 4, 62, 38));
    EXPECT_EQ(l.effects.getWidth(), 0);
    // 330 minus 12 gives 318; pages starts at 336 and takes the rest, up to 594.
    EXPECT_EQ(l.queue, R(6, 350, 318, 382)); // 600 * 55 / 100 = 330
    EXPECT_EQ(l.pages, R(336, 350, 258, 382));
}

TEST(MainLayout, ShortWindowNeverGivesNegativeSizes)
{
    const MainLayout l = MainLayout::compute({0, 0, 50, 60});
    for (const R& r :
         {l.appTitle, l.play, l.effects, l.currentDeck, l.nextDeck, l.queue, l.pages, l.status, l.info})
    {
        EXPECT_GE(r.getWidth(), 0);
        EXPECT_GE(r.getHeight(), 0);
    }
}
} // namespace
} // namespace tovanel
