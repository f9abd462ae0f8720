/*
 * Helpers for page tests that drive components without a real window. drainMessages runs queued
 * messages through JUCE's own dispatch step, mouseAt and pressKey build input by hand,
 * paintToImage renders a component for the colour checks to count pixels in, and showsWholeText
 * lays out a label's text as it would be drawn. Painting and text measurement go through the
 * look-and-feel in force at the call, so a ScopedAppLookAndFeel must outlive them for results that
 * match the program.
 */
#include "support/PageTestSupport.h"

#include <cstdlib>

namespace juce
{
// JUCE's own step of the message loop (what a modal loop runs); not in a public header.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace tovanel::apptest
{
void drainMessages()
{
    // Passing true makes the call return false once the queue is empty instead of blocking; the
    // cap of 1000 ends the loop even if handling a message keeps posting new ones.
    for (int i = 0; i < 1000 && juce::dispatchNextMessageOnSystemQueue(true); ++i)
    {
    }
}

juce::MouseEvent mouseAt(juce::Component& component, float x, float y)
{
    // Event and originator are both the component, and the event position doubles as the
    // mouse-down position, so (x, y) is in the component's own coordinates.
    auto source = juce::Desktop::getInstance().getMainMouseSource();
    const juce::Point<float> pos(x, y);
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent(source, pos, juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), 1.0f,
                            0.0f, 0.0f, 0.0f, 0.0f, &component, &component, now, pos, now, 1, false);
}

bool pressKey(juce::Component& component, const juce::KeyPress& key)
{
    // Only the component's own keyPressed runs, so key listeners and parents that would get an
    // unconsumed key are not reached; the result says whether it consumed the key.
    return component.keyPressed(key);
}

juce::Image paintToImage(juce::Component& component)
{
    // A zero-sized component still gets a 1x1 image; the cleared buffer leaves undrawn pixels
    // transparent.
    juce::Image image(juce::Image::ARGB, juce::jmax(1, component.getWidth()),
                      juce::jmax(1, component.getHeight()), true);
    juce::Graphics g(image);
    // Passing true paints at full opacity whatever the component's alpha, children included.
    component.paintEntireComponent(g, true);
    return image;
}

ScopedAppLookAndFeel::ScopedAppLookAndFeel()
{
    // Clearing the typeface cache makes fonts already resolved under the old default be looked up
    // again through this look-and-feel's faces.
    juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
    juce::Typeface::clearTypefaceCache();
}

ScopedAppLookAndFeel::~ScopedAppLookAndFeel()
{
    // Runs before the member look-and-feel is destroyed, so the default never points at a dead
    // object.
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    juce::Typeface::clearTypefaceCache();
}

bool showsWholeText(juce::Label& label)
{
    // The layout the look-and-feel's drawLabel gives the text: its border, its font, as many lines as
    // the height holds.
    juce::LookAndFeel& lf = label.getLookAndFeel();
    const juce::Font font = lf.getLabelFont(label);
    const auto area = lf.getLabelBorderSize(label).subtractedFrom(label.getLocalBounds());
    // For example, a 40-pixel area with a 15-pixel font allows 2 lines; an area lower than one
    // line still gets 1.
    const int lines =
        juce::jmax(1, static_cast<int>(static_cast<float>(area.getHeight()) / font.getHeight()));
    juce::GlyphArrangement glyphs;
    glyphs.addFittedText(font, label.getText(), static_cast<float>(area.getX()),
                         static_cast<float>(area.getY()), static_cast<float>(area.getWidth()),
                         static_cast<float>(area.getHeight()), label.getJustificationType(), lines,
                         label.getMinimumHorizontalScale());
    // A cut text loses characters and gains an ellipsis: compare what is drawn, spaces aside.
    juce::String drawn;
    for (int i = 0; i < glyphs.getNumGlyphs(); ++i)
        if (!glyphs.getGlyph(i).isWhitespace())
            drawn << juce::String::charToString(glyphs.getGlyph(i).getCharacter());
    return drawn == label.getText().removeCharacters(" \t\r\n");
}

bool hasColour(const juce::Colour& pixel, const juce::Colour& expected, int tolerance)
{
    // Alpha above 240 rejects anti-aliased edge pixels; each channel may differ by up to
    // tolerance, so expected red 200 with tolerance 2 accepts 198 to 202.
    return pixel.getAlpha() > 240 && std::abs(pixel.getRed() - expected.getRed()) <= tolerance &&
           std::abs(pixel.getGreen() - expected.getGreen()) <= tolerance &&
           std::abs(pixel.getBlue() - expected.getBlue()) <= tolerance;
}

int countColour(const juce::Image& image, juce::Rectangle<int> area, const juce::Colour& expected,
                int tolerance)
{
    int n = 0;
    // Clipping keeps getPixelAt inside the image; an area wholly outside counts 0.
    area = area.getIntersection(image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (hasColour(image.getPixelAt(x, y), expected, tolerance))
                ++n;
    return n;
}
} // namespace tovanel::apptest
