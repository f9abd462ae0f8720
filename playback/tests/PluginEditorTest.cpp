// Plug-in editor windows on a real X display (Xvfb in the test scripts): the TestGain editor is
// opened, its gain changed, another plug-in added and removed (each rebuild closes the editor first),
// and the window closed. Screenshots of the screen go to the test-output folder as PNG files.

#include "tovanel/PluginHost.h"

#include "AdapterTestSupport.h"
#include "PluginTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>

#include <dlfcn.h>
#include <pthread.h>

namespace juce
{
// JUCE's own step of its message loop on Linux (what the run loop calls).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

using namespace tovanel;
using namespace tovanel::testsupport;

namespace
{
void pumpMessages(int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(milliseconds);
    while (juce::Time::getMillisecondCounter() < end)
        if (!juce::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(2);
}

// The whole X screen (the plug-in's editor is a window of its own, embedded in ours, so a snapshot
// of our component would not show it), read through libX11 as the program itself reaches X.
juce::Image grabScreen()
{
    using Display = void;
    void* x11 = dlopen("libX11.so.6", RTLD_LAZY);
    if (x11 == nullptr)
        return {};
    auto openDisplay = reinterpret_cast<Display* (*)(const char*)>(dlsym(x11, "XOpenDisplay"));
    auto closeDisplay = reinterpret_cast<int (*)(Display*)>(dlsym(x11, "XCloseDisplay"));
    auto defaultRoot = reinterpret_cast<unsigned long (*)(Display*)>(dlsym(x11, "XDefaultRootWindow"));
    auto displayWidth = reinterpret_cast<int (*)(Display*, int)>(dlsym(x11, "XDisplayWidth"));
    auto displayHeight = reinterpret_cast<int (*)(Display*, int)>(dlsym(x11, "XDisplayHeight"));
    auto getImage = reinterpret_cast<void* (*)(Display*, unsigned long, int, int, unsigned, unsigned,
                                               unsigned long, int)>(dlsym(x11, "XGetImage"));
    auto getPixel = reinterpret_cast<unsigned long (*)(void*, int, int)>(dlsym(x11, "XGetPixel"));
    auto destroyImage = reinterpret_cast<int (*)(void*)>(dlsym(x11, "XDestroyImage"));
    juce::Image image;
    if (openDisplay == nullptr || getImage == nullptr || getPixel == nullptr || destroyImage == nullptr)
        return image;
    if (Display* display = openDisplay(nullptr))
    {
        const int width = displayWidth(display, 0), height = displayHeight(display, 0);
        constexpr int zPixmap = 2;
        if (void* xImage = getImage(display, defaultRoot(display), 0, 0, static_cast<unsigned>(width),
                                    static_cast<unsigned>(height), ~0ul, zPixmap))
        {
            image = juce::Image(juce::Image::RGB, width, height, false);
            juce::Image::BitmapData pixels(image, juce::Image::BitmapData::writeOnly);
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                {
                    const auto p = getPixel(xImage, x, y);
                    pixels.setPixelColour(x, y,
                                          juce::Colour(static_cast<juce::uint8>(p >> 16),
                                                       static_cast<juce::uint8>(p >> 8),
                                                       static_cast<juce::uint8>(p)));
                }
            destroyImage(xImage);
        }
        closeDisplay(display);
    }
    return image;
}

void saveScreen(const juce::String& name)
{
    const auto image = grabScreen();
    if (!image.isValid())
        return;
    const auto base = juce::SystemStats::getEnvironmentVariable("TOVANEL_TEST_OUTPUT", {});
    const auto folder =
        base.isNotEmpty() ? juce::File(base) : juce::File::getSpecialLocation(juce::File::tempDirectory);
    const auto file = folder.getChildFile("plugin-editor-" + name + ".png");
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat png;
    if (out.openedOk())
        png.writeImageToStream(image, out);
}

// Owns the windows the way the effects page does: a close request removes the window on a later
// turn of the message loop.
struct WindowOwner
{
    std::vector<std::unique_ptr<PluginEditorWindow>> windows;
    int closeRequests = 0;

    void take(std::unique_ptr<PluginEditorWindow> window)
    {
        window->onCloseRequested = [this](PluginEditorWindow* w)
        {
            ++closeRequests;
            juce::MessageManager::callAsync(
                [this, w]
                {
                    windows.erase(std::remove_if(windows.begin(), windows.end(),
                                                 [w](const auto& owned) { return owned.get() == w; }),
                                  windows.end());
                });
        };
        windows.push_back(std::move(window));
    }
};

// From its first call on, counts in `forks` every fork() through the C library in this process, the
// plug-ins' own included; false when it cannot.
std::atomic<int> forks{0};
bool countForks()
{
    static const bool registered = pthread_atfork([] { ++forks; }, nullptr, nullptr) == 0;
    return registered;
}

using PluginEditor = PluginHostTestBase;
} // namespace

TEST_F(PluginEditor, OpenChangeGainRebuildAndClose)
{
    if (juce::SystemStats::getEnvironmentVariable("DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "no X display";
    WindowOwner owner;
    mount(testGainBundle(), 1.0f);

    auto window = host->createEditorWindow(0);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->getName(), "TestGain");
    EXPECT_NE(window->getContentComponent(), nullptr);
    owner.take(std::move(window));
    // One window per slot: a second request raises the open one.
    EXPECT_EQ(host->createEditorWindow(0), nullptr);
    EXPECT_TRUE(host->isEditorOpen(0));

    setPluginParameter(*host->getSlotProcessor(0), "Gain", 2.5f);
    pumpMessages(500);
    saveScreen("1-open");

    // Mounting another plug-in rebuilds the chain: the editor goes before its instance, the window is
    // handed back for closing, and the gain survives.
    mount(home.linkToTestGain("Other"), 1.0f);
    EXPECT_EQ(owner.closeRequests, 1);
    EXPECT_FALSE(host->isEditorOpen(0));
    pumpMessages(200);
    EXPECT_TRUE(owner.windows.empty());
    EXPECT_NEAR(pluginParameter(*host->getSlotProcessor(0), "Gain"), 2.5f, 1e-6f);

    auto again = host->createEditorWindow(0);
    ASSERT_NE(again, nullptr);
    owner.take(std::move(again));
    auto second = host->createEditorWindow(1);
    ASSERT_NE(second, nullptr);
    owner.take(std::move(second));
    pumpMessages(500);
    saveScreen("2-two-editors");

    ASSERT_TRUE(host->removeSlot(1));
    EXPECT_EQ(owner.closeRequests, 3);
    pumpMessages(200);
    EXPECT_TRUE(owner.windows.empty());

    auto last = host->createEditorWindow(0);
    ASSERT_NE(last, nullptr);
    auto* lastWindow = last.get();
    owner.take(std::move(last));
    pumpMessages(300);
    lastWindow->closeButtonPressed(); // the user closes it
    pumpMessages(200);
    EXPECT_TRUE(owner.windows.empty());
    EXPECT_FALSE(host->isEditorOpen(0));
    saveScreen("3-closed");

    // The host goes with a window still open: its editor goes first.
    owner.take(host->createEditorWindow(0));
    pumpMessages(200);
    host->saveToSettings();
    host->removeAllCrashMarkers();
    EXPECT_EQ(owner.windows.size(), 1u);
    EXPECT_EQ(owner.windows[0]->getContentComponent(), nullptr);
    host.reset();
    pumpMessages(200);
    EXPECT_TRUE(owner.windows.empty());
}

// A plug-in's own JUCE makes its Desktop with the editor and would ask gsettings for the theme then,
// in a child process forked from the host; a child forked from a busy host may hang for ever under
// AddressSanitizer, after the test. TestGain starts no process, from its scan to its open editor.
TEST_F(PluginEditor, TestGainForksNothingFromScanToOpenEditor)
{
    if (juce::SystemStats::getEnvironmentVariable("DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "no X display";
    if (!juce::File("/usr/bin/gsettings").existsAsFile())
        GTEST_SKIP() << "without gsettings JUCE forks nothing here anyway";
    ASSERT_TRUE(countForks());
    juce::Desktop::getInstance(); // the host's own Desktop, with its own probes, before the count
    const int before = forks.load();

    mount(testGainBundle(), 1.0f);
    auto window = host->createEditorWindow(0);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(forks.load(), before);
}

TEST_F(PluginEditor, NoWindowWithoutAnInstanceOrAnEditor)
{
    EXPECT_EQ(host->createEditorWindow(0), nullptr);
    ASSERT_TRUE(host->restoreChainFromJson("[{\"uid\": \"/nowhere/X.vst3\", \"name\": \"X\"}]"));
    EXPECT_EQ(host->createEditorWindow(0), nullptr);
    EXPECT_FALSE(host->isEditorOpen(0));
}
