/*
 * Divides the window bounds into one fixed rectangle per area. It takes a 46 px toolbar off the
 * top and slices it left to right into buttons, then a 44 px status strip off the bottom and a 300
 * px deck block under the toolbar. The rest is split between the queue and the pages. Every piece
 * is inset with a helper that clamps its size at zero.
 */
#include "tovanel/MainLayout.h"

namespace tovanel
{
namespace
{
// An inset of (a, b) that never gives a negative width or height.
juce::Rectangle<int> inset(juce::Rectangle<int> r, int a, int b)
{
    // Position moves by the full inset but size is clamped: a 20 px wide rect inset by 12 keeps x
    // + 12 and gets width max(0, 20 - 24) = 0.
    return {r.getX() + a, r.getY() + b, juce::jmax(0, r.getWidth() - 2 * a),
            juce::jmax(0, r.getHeight() - 2 * b)};
}
} // namespace

MainLayout MainLayout::compute(juce::Rectangle<int> bounds)
{
    MainLayout l;
    auto area = bounds;
    const int width = bounds.getWidth();

    // Order matters: each removeFrom call shrinks area, so the toolbar and status strip are taken
    // before the decks, and the queue and pages share what is left.
    auto bar = area.removeFromTop(46);
    l.appTitle = inset(bar.removeFromLeft(170), 8, 6);
    l.play = inset(bar.removeFromLeft(90), 4, 4);
    l.skip = inset(bar.removeFromLeft(80), 4, 4);
    l.mixNow = inset(bar.removeFromLeft(100), 4, 4);
    l.mixSettings = inset(bar.removeFromLeft(90), 4, 4);
    l.account = inset(bar.removeFromLeft(80), 4, 4);
    l.effects = inset(bar.removeFromLeft(80), 4, 4);

    auto strip = area.removeFromBottom(44);
    l.status = inset(strip.removeFromTop(22), 8, 2);
    l.info = inset(strip, 8, 2);

    auto decks = area.removeFromTop(300);
    l.currentDeck = inset(decks.removeFromTop(190), 6, 4);
    l.nextDeck = inset(decks, 6, 4);

    // The 55% is of the whole window width, capped by what remains: a 1000 px window gives a 550
    // px queue, and pages get the rest.
    l.queue = inset(area.removeFromLeft(juce::jmin(area.getWidth(), width * 55 / 100)), 6, 4);
    l.pages = inset(area, 6, 4);
    return l;
}
} // namespace tovanel
