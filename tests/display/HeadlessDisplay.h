#pragma once

namespace tovanel::test
{
/** Readies the X display of $DISPLAY for JUCE's windows; false when there is none.

    JUCE 7 looks up the window-manager atoms (WM_PROTOCOLS, _NET_WM_STATE, ...) without creating
    them, then sets window properties with whatever it found. On a bare Xvfb without a window
    manager nobody has created them, so the first window dies with BadAtom. This creates them, as a
    desktop session would have, and keeps its connection open for the life of the process (a bare
    X server forgets every atom when its last client leaves). It also replaces Xlib's default error
    handler, which would end the test binary when a window of another test process vanishes while
    JUCE asks about it. Call it before the first window. */
bool prepareDisplayForJuceWindows();
} // namespace tovanel::test
