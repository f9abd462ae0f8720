#include "HeadlessDisplay.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

namespace tovanel::test
{
namespace
{
Display* keptOpen = nullptr;

// Xlib's default handler ends the process on any protocol error. The test binaries share one X
// server, and JUCE asks about windows it did not create (the one under the pointer, the focused
// one), which another test process may close at that moment: the answer is BadWindow. A program
// gets JUCE's forgiving handler; a test binary is not a JUCE application, so it installs its own.
// The error is still printed, so a real fault shows in the test's output.
int reportXError(Display* display, XErrorEvent* event)
{
    char text[128] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    std::fprintf(stderr, "X error ignored: %s (request %d, resource 0x%lx)\n", text,
                 static_cast<int>(event->request_code), event->resourceid);
    return 0;
}

void closeKeptDisplay()
{
    if (keptOpen != nullptr)
        XCloseDisplay(keptOpen);
    keptOpen = nullptr;
}
} // namespace

bool prepareDisplayForJuceWindows()
{
    if (keptOpen != nullptr)
        return true; // readied already
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    XSetErrorHandler(reportXError);

    // Every atom JUCE 7's X11 code only looks up (XInternAtom with only_if_exists set).
    static const char* const names[] = {
        "WM_PROTOCOLS",
        "WM_TAKE_FOCUS",
        "WM_DELETE_WINDOW",
        "_NET_WM_PING",
        "WM_CHANGE_STATE",
        "WM_STATE",
        "_NET_WM_WINDOW_TYPE",
        "_NET_WM_STATE",
        "_NET_WM_STATE_HIDDEN",
        "_NET_WM_STATE_FULLSCREEN",
        "_NET_FRAME_EXTENTS",
        "_NET_WORKAREA",
        "_MOTIF_WM_HINTS",
        "_NET_WM_ALLOWED_ACTIONS",
        "_NET_WM_WINDOW_TYPE_COMBO",
        "_NET_WM_WINDOW_TYPE_NORMAL",
        "_NET_WM_STATE_SKIP_TASKBAR",
        "_NET_WM_STATE_ABOVE",
        "_NET_WM_ACTION_RESIZE",
        "_NET_WM_ACTION_FULLSCREEN",
        "_NET_WM_ACTION_MINIMIZE",
        "_NET_WM_ACTION_CLOSE",
    };
    for (const char* name : names)
        XInternAtom(display, name, False);
    XSync(display, False);
    // The connection stays open for the life of the process: a bare X server resets, forgetting
    // every atom, when its last client leaves. It is closed at exit, after the tests.
    keptOpen = display;
    std::atexit(closeKeptDisplay);
    return true;
}
} // namespace tovanel::test
