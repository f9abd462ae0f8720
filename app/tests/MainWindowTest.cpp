/*
 * Builds the application's main window around a MainComponent, under QuarnLookAndFeel, on a
 * scratch home. It checks the window's title, native title bar, resizability, start size and
 * palette background, and saves a screenshot. It also checks that each named toolbar child sits at
 * its MainLayout start-size rectangle. Tests skip when no display is available. The content is
 * created with new and is never deleted by the fixture; it is reached through the pointer only
 * while the window is alive.
 */
#include "tovanel/AppSettings.h"
#include "tovanel/QuarnLookAndFeel.h"
#include "tovanel/TovanelApplication.h"

#include "support/AppTestSupport.h"

#include <gtest/gtest.h>

namespace tovanel
{
namespace
{
// The main window as the application builds it, on a scratch profile, under the look-and-feel.
class MainWindowFixture : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (!apptest::haveDisplay())
            GTEST_SKIP() << "no display";
        // The default look-and-feel is set before any component exists, so the window and its
        // content pick it up; clearing the typeface cache drops fonts cached under an earlier
        // default.
        juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
        juce::Typeface::clearTypefaceCache();
        settings.setStorageParameters(AppSettings::options());
        content = new MainComponent(settings, {}, 0);
        window = std::make_unique<TovanelApplication::MainWindow>("Tovanel", content);
    }
    void TearDown() override
    {
        // The window is destroyed before the default is unset, so no component still uses
        // lookAndFeel when it is unset and later destroyed.
        window.reset();
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    }

    apptest::ScopedHome home{"window"};
    // Declared before window, so it is destroyed after it.
    QuarnLookAndFeel lookAndFeel;
    juce::ApplicationProperties settings;
    MainComponent* content = nullptr;
    std::unique_ptr<TovanelApplication::MainWindow> window;
};

TEST_F(MainWindowFixture, OpensAt1100By780WithTitleAndScreenshot)
{
    ASSERT_TRUE(
        apptest::pumpMessagesUntil([&] { return window->isOnDesktop() && window->isShowing(); }, 5000));
    // Start-up is waited for but not asserted, and messages are pumped again before anything is
    // measured.
    apptest::pumpMessagesUntil([&] { return content->isStartupComplete(); }, 5000);
    apptest::pumpMessages(300);

    EXPECT_EQ(window->getName(), "Tovanel");
    EXPECT_TRUE(window->isUsingNativeTitleBar());
    EXPECT_TRUE(window->isResizable());
    EXPECT_EQ(content->getWidth(), 1100);
    EXPECT_EQ(content->getHeight(), 780);
    ASSERT_NE(window->getPeer(), nullptr);
    // The peer's bounds confirm that the native window itself is 1100 x 780, not just the
    // component.
    EXPECT_EQ(window->getPeer()->getBounds().getWidth(), 1100);
    EXPECT_EQ(window->getPeer()->getBounds().getHeight(), 780);

    const juce::Image shot = window->createComponentSnapshot(window->getLocalBounds());
    const juce::File png = apptest::savePng(shot, "main-window.png");
    EXPECT_TRUE(png.existsAsFile());
    // The window's background is the palette's, not JUCE's default grey.
    EXPECT_EQ(window->getBackgroundColour(), Palette::background);
}

// One expected rectangle per child, keyed by the child's visible text.
struct Bounds
{
    const char* child;
    int x, y, w, h;
};

TEST_F(MainWindowFixture, ChildrenSitWhereTheLayoutPutsThem)
{
    // The same rectangles as the MainLayout start-size test, checked here on the live components.
    const Bounds table[] = {
        {"Tovanel", 8, 6, 154, 34},   {"播放", 174, 4, 82, 38},     {"切歌", 264, 4, 72, 38},
        {"现在混入", 344, 4, 92, 38}, {"混音设置", 444, 4, 82, 38}, {"帐号", 534, 4, 72, 38},
        {"效果", 614, 4, 72, 38},
    };
    for (const Bounds& b : table)
    {
        const juce::String name = juce::String::fromUTF8(b.child);
        juce::Component* found = nullptr;
        // Children are matched by button text or label text; the last match wins, so two children
        // with the same text would hide one of them.
        for (juce::Component* child : content->getChildren())
        {
            if (auto* button = dynamic_cast<juce::Button*>(child);
                button != nullptr && button->getButtonText() == name)
                found = child;
            if (auto* label = dynamic_cast<juce::Label*>(child); label != nullptr && label->getText() == name)
                found = child;
        }
        ASSERT_NE(found, nullptr) << b.child;
        EXPECT_EQ(found->getBounds(), juce::Rectangle<int>(b.x, b.y, b.w, b.h)) << b.child;
    }
}
} // namespace
} // namespace tovanel
