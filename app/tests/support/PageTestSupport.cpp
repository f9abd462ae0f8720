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
    for (int i = 0; i < 1000 && juce::dispatchNextMessageOnSystemQueue(true); ++i)
    {
    }
}

juce::MouseEvent mouseAt(juce::Component& component, float x, float y)
{
    auto source = juce::Desktop::getInstance().getMainMouseSource();
    const juce::Point<float> pos(x, y);
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent(source, pos, juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), 1.0f,
                            0.0f, 0.0f, 0.0f, 0.0f, &component, &component, now, pos, now, 1, false);
}

bool pressKey(juce::Component& component, const juce::KeyPress& key)
{
    return component.keyPressed(key);
}

juce::Image paintToImage(juce::Component& component)
{
    juce::Image image(juce::Image::ARGB, juce::jmax(1, component.getWidth()),
                      juce::jmax(1, component.getHeight()), true);
    juce::Graphics g(image);
    component.paintEntireComponent(g, true);
    return image;
}

bool hasColour(const juce::Colour& pixel, const juce::Colour& expected, int tolerance)
{
    return pixel.getAlpha() > 240 && std::abs(pixel.getRed() - expected.getRed()) <= tolerance &&
           std::abs(pixel.getGreen() - expected.getGreen()) <= tolerance &&
           std::abs(pixel.getBlue() - expected.getBlue()) <= tolerance;
}

int countColour(const juce::Image& image, juce::Rectangle<int> area, const juce::Colour& expected,
                int tolerance)
{
    int n = 0;
    area = area.getIntersection(image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (hasColour(image.getPixelAt(x, y), expected, tolerance))
                ++n;
    return n;
}
} // namespace tovanel::apptest
