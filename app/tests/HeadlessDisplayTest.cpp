// The test binaries share one X server: a window another test process closes while this one asks
// about it must not end this run.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

TEST(TestDisplay, AQuestionAboutAVanishedWindowIsNotFatal)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        GTEST_SKIP() << "no display";
    const Window gone = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 8, 8, 0, 0, 0);
    XDestroyWindow(display, gone);

    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // Xlib's default handler would exit the process here, as JUCE's queries did in a parallel run.
    EXPECT_EQ(XQueryTree(display, gone, &root, &parent, &children, &count), 0);
    XSync(display, False);
    XCloseDisplay(display);
}
