// The account page in the program's real main window under Xvfb, logged out and logged in, with
// screenshots kept as PNG files in the test-output folder; and a shutdown with a push on its way.

#include "CloudMachine.h"

#include "tovanel/AppSettings.h"
#include "tovanel/QuarnLookAndFeel.h"
#include "tovanel/TovanelApplication.h"

#include "support/AppTestSupport.h"

#include <gtest/gtest.h>

namespace tovanel::synctest
{
namespace
{
// Every text the window shows: labels, fields (as typed, before masking) and buttons.
void collectTexts(juce::Component& c, juce::StringArray& out)
{
    if (auto* label = dynamic_cast<juce::Label*>(&c))
        out.add(label->getText());
    if (auto* editor = dynamic_cast<juce::TextEditor*>(&c))
        out.add(editor->getText());
    if (auto* button = dynamic_cast<juce::Button*>(&c))
        out.add(button->getButtonText());
    for (auto* child : c.getChildren())
        collectTexts(*child, out);
}

TEST(AccountWindow, ScreenshotsLoggedOutAndLoggedIn)
{
    if (!apptest::haveDisplay())
        GTEST_SKIP() << "no display";
    ScratchHomes homes("window");
    StandInService service(homes.folder("service"));
    ASSERT_TRUE(service.start());
    setenv("HOME", homes.folder("pc").getFullPathName().toRawUTF8(), 1);
    homes.folder("pc").createDirectory();

    QuarnLookAndFeel lookAndFeel;
    juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
    // Faces cached by earlier tests of this process (drawn without the look-and-feel) have no Chinese.
    juce::Typeface::clearTypefaceCache();
    {
        juce::ApplicationProperties settings;
        settings.setStorageParameters(AppSettings::options());
        settings.getUserSettings()->setValue("sync/baseUrl", juce::String(service.baseUrl()));
        auto* content = new MainComponent(settings, {}, 0);
        auto window = std::make_unique<TovanelApplication::MainWindow>("Tovanel", content);
        ASSERT_TRUE(apptest::pumpMessagesUntil([&] { return window->isShowing(); }, 5000));
        apptest::pumpMessagesUntil([&] { return content->isStartupComplete(); }, 5000);

        // The top bar's "帐号" button shows the account page.
        juce::TextButton* accountButton = nullptr;
        for (auto* child : content->getChildren())
            if (auto* b = dynamic_cast<juce::TextButton*>(child);
                b != nullptr && b->getButtonText() == zh(u8"帐号"))
                accountButton = b;
        ASSERT_NE(accountButton, nullptr);
        accountButton->triggerClick();
        apptest::pumpMessages(300);
        AccountComponent& page = content->getAccountPanel();
        ASSERT_TRUE(page.isShowing());
        EXPECT_EQ(page.getBounds(), juce::Rectangle<int>(611, 350, 483, 382));
        EXPECT_EQ(page.statusLabel.getText(), zh(u8"未登录（可先不登录，直接播本地歌）"));
        page.emailEditor.setText("shot@example.org");
        page.passwordEditor.setText("secret-pass");
        apptest::pumpMessages(100);
        EXPECT_TRUE(apptest::savePng(window->createComponentSnapshot(window->getLocalBounds()),
                                     "account-logged-out.png")
                        .existsAsFile());

        // Sign up through the page, in the window.
        page.sendCodeButton.triggerClick();
        ASSERT_TRUE(apptest::pumpMessagesUntil(
            [&] { return page.statusLabel.getText() == zh(u8"验证码已发送到邮箱，10 分钟内有效"); }, 20000))
            << page.statusLabel.getText();
        page.codeEditor.setText(juce::String(service.lastCode("shot@example.org")));
        page.nicknameEditor.setText(zh(u8"截图"));
        page.codeLoginButton.triggerClick();
        ASSERT_TRUE(apptest::pumpMessagesUntil(
            [&] { return page.loggedIn && content->getSyncRequestsOutstanding() == 0; }, 20000));
        apptest::pumpMessages(300);
        EXPECT_EQ(page.accountLabel.getText(), zh(u8"已登录：截图（shot@example.org）"));
        EXPECT_TRUE(page.syncNowButton.isShowing());
        EXPECT_FALSE(page.emailEditor.isVisible());
        EXPECT_TRUE(apptest::savePng(window->createComponentSnapshot(window->getLocalBounds()),
                                     "account-logged-in.png")
                        .existsAsFile());

        // The token is stored, but shown nowhere.
        const std::string token = content->getSyncClient().token;
        ASSERT_FALSE(token.empty());
        juce::StringArray texts;
        collectTexts(*window, texts);
        for (const auto& t : texts)
            EXPECT_FALSE(t.contains(juce::String(token))) << t;

        window.reset();
        settings.closeFiles();
    }
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    juce::Typeface::clearTypefaceCache();
}

// The program quits while a push is on its way: the result is dropped, nothing touches what is gone
// (run under AddressSanitizer and ThreadSanitizer).
TEST(CloudShutdown, QuitWithAPushInFlight)
{
    ScratchHomes homes("shutdown");
    StandInService service(homes.folder("service"));
    ASSERT_TRUE(service.start());
    {
        Machine machine(homes.folder("pc"), service.baseUrl());
        machine.start();
        machine.loginByCode(service, "quit@example.org", "q");
        for (int i = 0; i < 3; ++i)
        {
            machine.ui().pushLibraryNow();
            machine.ui().pushSettingsNow();
            machine.ui().syncNow();
            ASSERT_GT(machine.ui().getSyncRequestsOutstanding(), 0);
            machine.restart(); // the old main component goes with its requests outstanding
        }
        machine.ui().pushLibraryNow();
    }
    // Let every worker end and every posted result be dropped.
    ASSERT_TRUE(apptest::pumpMessagesUntil([] { return SyncClient::workersRunning() == 0; }, 30000));
    apptest::pumpMessages(100);
}
} // namespace
} // namespace tovanel::synctest
