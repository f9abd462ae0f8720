/*
 * Draws a rounded card with a fixed caption and, under it, the title of the track last passed to
 * setTrack, which repaints only when that title changes.
 */
#include "tovanel/PagePlaceholder.h"

#include "tovanel/Palette.h"

namespace tovanel
{
PagePlaceholder::PagePlaceholder(const juce::String& captionText) : caption(captionText) {}

void PagePlaceholder::setTrack(const TrackRecord* record)
{
    // A null record gives an empty title, which makes paint skip the second line.
    const juce::String title =
        record != nullptr ? juce::String::fromUTF8(record->title.c_str()) : juce::String();
    // Setting the same track again costs no repaint.
    if (title != shownTitle)
    {
        shownTitle = title;
        repaint();
    }
}

void PagePlaceholder::paint(juce::Graphics& g)
{
    // Half a pixel in, so the 1 px outline falls on whole pixels and stays inside the component.
    const auto area = getLocalBounds().toFloat().reduced(0.5f);
    g.setColour(Palette::surface);
    g.fillRoundedRectangle(area, 6.0f);
    g.setColour(Palette::outline);
    g.drawRoundedRectangle(area, 6.0f, 1.0f);
    g.setColour(Palette::accent);
    g.setFont(juce::Font(15.0f, juce::Font::bold));
    g.drawText(caption, getLocalBounds().reduced(10, 6).removeFromTop(22), juce::Justification::centredLeft,
               true);
    if (shownTitle.isNotEmpty())
    {
        g.setColour(Palette::text);
        g.setFont(juce::Font(14.0f));
        // The title line starts 26 px down, just below the caption's 22 px line, and is 20 px
        // tall.
        g.drawText(shownTitle, getLocalBounds().reduced(10, 6).withTrimmedTop(26).removeFromTop(20),
                   juce::Justification::centredLeft, true);
    }
}
} // namespace tovanel
