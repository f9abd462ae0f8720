#pragma once

#include <juce_graphics/juce_graphics.h>

namespace tovanel
{
/** The ten colours of the whole user interface: every page, the main window, the plug-in editor
    windows and the look-and-feel draw with these. Defined once, during static initialisation, and
    never changed. It lives beside the plug-in host because the host's editor windows use it and the
    playback library never reaches up into the application. */
struct Palette
{
    static const juce::Colour background; // window backgrounds
    static const juce::Colour surface;    // fields, lists, the waveform panel
    static const juce::Colour raised;     // buttons, popup menus, selected rows
    static const juce::Colour accent;     // arrows, thumbs, ticks, captions, the progress line
    static const juce::Colour accentDim;  // buttons that are on, slider tracks, selections, the waveform
    static const juce::Colour text;       // primary text
    static const juce::Colour textDim;    // secondary text
    static const juce::Colour outline;    // outlines and the slider rail
    static const juce::Colour success;    // defined with the others; nothing draws with it
    static const juce::Colour warn;       // missing tracks, notices
};
} // namespace tovanel
