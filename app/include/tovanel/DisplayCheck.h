#pragma once

#include <juce_core/juce_core.h>

namespace tovanel
{
/** Whether JUCE found a screen to put the window on, asked before any window or audio device is
    made: without one the window's first placement would crash. The failure names the X display that
    was tried (the one in DISPLAY, else JUCE's default ":0.0") and says what to do instead. Message
    thread, with JUCE's GUI initialised. */
juce::Result checkDisplay();
} // namespace tovanel
