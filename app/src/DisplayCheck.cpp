/*
 * Reports success when a primary display exists. Otherwise the failure text names the X display
 * that could not be opened: the one in DISPLAY, or the default when DISPLAY is unset. It also
 * points to the headless smoke run.
 */
#include "tovanel/DisplayCheck.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace tovanel
{
juce::Result checkDisplay()
{
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr)
        return juce::Result::ok();

    const juce::String named = juce::SystemStats::getEnvironmentVariable("DISPLAY", {});
    const juce::String which = named.isEmpty()
                                   ? juce::String("DISPLAY is not set and the default X display \":0.0\"")
                                   : "the X display \"" + named + "\" named by DISPLAY";
    return juce::Result::fail(
        "Tovanel needs an X display for its window, but " + which +
        " cannot be opened. Start it inside a desktop session, or make the headless smoke run "
        "instead: scripts/run --smoke (it starts its own Xvfb and JACK server).");
}
} // namespace tovanel
