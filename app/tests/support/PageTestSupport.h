#pragma once

#include "tovanel/QuarnLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace tovanel::apptest
{
/** Runs the messages already waiting on the message thread (asynchronous notifications, posted
    clicks) and returns as soon as none is left. */
void drainMessages();

/** A mouse event at (x, y) of the component, as a primary-button press with one click. */
juce::MouseEvent mouseAt(juce::Component& component, float x, float y);

/** Sends a key press to the component as the focused component would get it. */
bool pressKey(juce::Component& component, const juce::KeyPress& key);

/** The component painted alone into an ARGB image of its size (transparent where it draws nothing). */
juce::Image paintToImage(juce::Component& component);

/** The program's look-and-feel as the default for the life of the object (its Chinese faces measure
    and draw the text as the program does), and JUCE's own again afterwards. */
class ScopedAppLookAndFeel
{
  public:
    ScopedAppLookAndFeel();
    ~ScopedAppLookAndFeel();

  private:
    QuarnLookAndFeel lookAndFeel;
};

/** True when the label, as its look-and-feel draws it (lines, ellipsis), shows its whole text: no part
    cut off for an ellipsis. */
bool showsWholeText(juce::Label& label);

/** True when the pixel has this colour's red, green and blue within `tolerance` and is nearly opaque. */
bool hasColour(const juce::Colour& pixel, const juce::Colour& expected, int tolerance = 2);
/** Pixels of the area whose colour is `expected` (see hasColour). */
int countColour(const juce::Image& image, juce::Rectangle<int> area, const juce::Colour& expected,
                int tolerance = 2);
} // namespace tovanel::apptest
