#pragma once

#include <juce_graphics/juce_graphics.h>

namespace tovanel
{
/** Where the main component's children sit for a given size of the component. */
struct MainLayout
{
    juce::Rectangle<int> appTitle, play, skip, mixNow, mixSettings, account, effects;
    juce::Rectangle<int> currentDeck, nextDeck, queue, pages, status, info;

    /** The layout of a component with these bounds: a top bar of 46 px, a status strip of 44 px at the
        bottom, the decks (300 px) below the bar and the queue (55 % of the width) beside the pages. */
    static MainLayout compute(juce::Rectangle<int> bounds);

    /** The smallest window: wide enough for the whole top bar (its last button ends at 690), tall
        enough to leave the queue and the pages about 200 px below the decks (the pages scroll). */
    static constexpr int minimumWidth = 700;
    static constexpr int minimumHeight = 600;
};
} // namespace tovanel
