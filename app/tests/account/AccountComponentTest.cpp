// The account page as a user meets it: real widgets on a real window (Xvfb in the test run), clicked
// through the window's own mouse path, typed into key by key, and painted into images.

#include "tovanel/AccountComponent.h"
#include "tovanel/MainLayout.h"
#include "tovanel/Palette.h"

#include "support/AppTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using tovanel::AccountComponent;

namespace
{
juce::String u(const char* utf8)
{
    return juce::String::fromUTF8(utf8);
}

/** Everything the eight callbacks were called with, one line per call: the callback's name, then its
    arguments separated by '|'. */
struct CallLog
{
    std::vector<std::string> calls;

    void attachTo(AccountComponent& page)
    {
        page.onSendCode = [this](const std::string& email) { calls.push_back("sendCode|" + email); };
        page.onVerifyCode = [this](const std::string& email, const std::string& code, const std::string& nick)
        { calls.push_back("verifyCode|" + email + "|" + code + "|" + nick); };
        page.onPasswordLogin = [this](const std::string& email, const std::string& password)
        { calls.push_back("passwordLogin|" + email + "|" + password); };
        page.onResetPassword = [this](const std::string& email, const std::string& code,
                                      const std::string& newPassword, const std::string& confirm)
        { calls.push_back("resetPassword|" + email + "|" + code + "|" + newPassword + "|" + confirm); };
        page.onSetPassword =
            [this](const std::string& current, const std::string& newPassword, const std::string& confirm)
        { calls.push_back("setPassword|" + current + "|" + newPassword + "|" + confirm); };
        page.onLogout = [this] { calls.push_back("logout"); };
        page.onSyncNow = [this] { calls.push_back("syncNow"); };
        page.onRename = [this](const std::string& nick) { calls.push_back("rename|" + nick); };
    }
};

/** The page in a window of its own, tall enough that no row is squeezed. */
class AccountPage : public testing::Test
{
  protected:
    AccountComponent page;

    void SetUp() override
    {
        page.setBounds(40, 40, 483, 560);
        page.addToDesktop(juce::ComponentPeer::windowHasTitleBar); // an undecorated window trips JUCE 7 on a
                                                                   // server without a window manager
        page.setVisible(true);
        ASSERT_NE(page.getPeer(), nullptr) << "the page needs a display (the test run gives one by Xvfb)";
    }

    void TearDown() override { page.removeFromDesktop(); }

    /** A left click at the centre of a child, through the window's mouse input as the X server would
        deliver it. */
    void click(juce::Component& child)
    {
        ASSERT_TRUE(child.isShowing()) << child.getName();
        ASSERT_GT(child.getHeight(), 0);
        auto* peer = page.getPeer();
        const auto at = page.getLocalPoint(&child, child.getLocalBounds().getCentre()).toFloat();
        const auto now = juce::Time::currentTimeMillis();
        peer->handleMouseEvent(
            juce::MouseInputSource::InputSourceType::mouse, at, juce::ModifierKeys::leftButtonModifier,
            juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, now);
        peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, at, juce::ModifierKeys(),
                               juce::MouseInputSource::defaultPressure,
                               juce::MouseInputSource::defaultOrientation, now + 40);
        // Moves away, so the next click is a fresh one and not a double click.
        peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, {1.0f, 1.0f},
                               juce::ModifierKeys(), juce::MouseInputSource::defaultPressure,
                               juce::MouseInputSource::defaultOrientation, now + 400);
    }

    /** Clicks into the field, then types the text one key at a time. */
    void type(juce::TextEditor& field, const char* utf8)
    {
        click(field);
        const auto text = u(utf8);
        for (auto it = text.getCharPointer(); !it.isEmpty(); ++it)
        {
            const auto c = *it;
            ASSERT_TRUE(field.keyPressed(juce::KeyPress(static_cast<int>(c), {}, c)));
        }
    }
};

std::vector<juce::Component*> visibleChildren(AccountComponent& page)
{
    std::vector<juce::Component*> out;
    for (auto* child : page.form.getChildren())
        if (child->isVisible())
            out.push_back(child);
    return out;
}

juce::Image snapshot(juce::Component& c)
{
    return c.createComponentSnapshot(c.getLocalBounds(), false);
}

bool samePixels(const juce::Image& a, const juce::Image& b)
{
    if (a.getWidth() != b.getWidth() || a.getHeight() != b.getHeight())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y))
                return false;
    return true;
}
} // namespace

// Every button hands exactly the fields it names, as typed, to its own callback, in both states.
TEST_F(AccountPage, EveryButtonSendsTheTypedFieldsToItsCallback)
{
    CallLog log;
    log.attachTo(page);

    type(page.emailEditor, u8"dj@example.org");
    type(page.codeEditor, "123456");
    type(page.nicknameEditor, u8"小明");
    type(page.passwordEditor, "old pass ");
    type(page.newPasswordEditor, "new-pass-1");
    type(page.confirmPasswordEditor, "new-pass-2");

    click(page.sendCodeButton);
    click(page.codeLoginButton);
    click(page.passwordLoginButton);
    click(page.resetPasswordButton);
    click(page.setPasswordButton);

    page.setLoggedIn(true);
    type(page.renameEditor, u8" 新名字 ");
    click(page.renameButton);
    click(page.syncNowButton);
    click(page.logoutButton);
    click(page.setPasswordButton);

    const std::vector<std::string> expected{
        u8"sendCode|dj@example.org",
        u8"verifyCode|dj@example.org|123456|小明",
        u8"passwordLogin|dj@example.org|old pass ",
        u8"resetPassword|dj@example.org|123456|new-pass-1|new-pass-2",
        u8"setPassword|old pass |new-pass-1|new-pass-2",
        u8"rename| 新名字 ",
        u8"syncNow",
        u8"logout",
        u8"setPassword|old pass |new-pass-1|new-pass-2",
    };
    EXPECT_EQ(log.calls, expected);
    // The page itself clears nothing: the owner decides (it empties the password fields once sent).
    EXPECT_EQ(page.passwordEditor.getText(), "old pass ");
}

// At the size the page has in a window of the default size (483 x 382) and of the smallest size
// every control of both states can be reached: focusing it (as Tab does) scrolls it wholly into view,
// and a click there through the window's mouse input reaches its callback.
namespace
{
struct WindowSize
{
    int width, height;
};

std::string windowName(const WindowSize& w)
{
    return "Window" + std::to_string(w.width) + "x" + std::to_string(w.height);
}

void PrintTo(const WindowSize& w, std::ostream* os)
{
    *os << windowName(w);
}
} // namespace

class AccountPageInWindow : public AccountPage, public testing::WithParamInterface<WindowSize>
{
};

TEST_P(AccountPageInWindow, EveryControlIsReachable)
{
    const auto window = GetParam();
    const auto pageArea = tovanel::MainLayout::compute({0, 0, window.width, window.height}).pages;
    page.setBounds(pageArea.withPosition(40, 40));
    CallLog log;
    log.attachTo(page);
    for (const bool loggedIn : {false, true})
    {
        page.setLoggedIn(loggedIn);
        log.calls.clear();
        int buttons = 0;
        // JUCE adds its focus outline to the form beside the focused control and deletes it when the
        // focus moves on: a child listed here may be gone by the time the loop reaches it.
        std::vector<juce::Component::SafePointer<juce::Component>> listed;
        for (auto* child : visibleChildren(page))
            listed.emplace_back(child);
        for (const auto& safe : listed)
        {
            juce::Component* child = safe.getComponent();
            if (child == nullptr)
                continue;
            ASSERT_GT(child->getWidth(), 0);
            ASSERT_GT(child->getHeight(), 0);
            if (!child->getWantsKeyboardFocus())
                continue;
            ASSERT_TRUE(tovanel::apptest::holdKeyboardFocus(
                *child,
                [&]
                {
                    const auto shown = page.scrollView.getViewArea();
                    return shown.contains(child->getBounds());
                },
                2000))
                << "loggedIn " << loggedIn << ": " << child->getTitle() << " at " << child->getBounds().toString()
                << " never scrolled into " << page.scrollView.getViewArea().toString();
            if (dynamic_cast<juce::TextButton*>(child) != nullptr)
            {
                click(*child);
                ++buttons;
            }
        }
        EXPECT_EQ(buttons, loggedIn ? 4 : 5);
        EXPECT_EQ(static_cast<int>(log.calls.size()), buttons) << "loggedIn " << loggedIn;
    }
    // The last row of the logged-out forms lies below the fold.
    page.setLoggedIn(false);
    EXPECT_GT(page.setPasswordButton.getBottom(), page.getHeight());
}

INSTANTIATE_TEST_SUITE_P(DefaultAndSmallest, AccountPageInWindow,
                         testing::Values(WindowSize{1100, 780},
                                         WindowSize{tovanel::MainLayout::minimumWidth,
                                                    tovanel::MainLayout::minimumHeight}),
                         [](const testing::TestParamInfo<WindowSize>& info)
                         { return windowName(info.param); });

TEST_F(AccountPage, ClicksBeforeTheCallbacksAreSetDoNothing)
{
    for (auto* button : {&page.sendCodeButton, &page.codeLoginButton, &page.passwordLoginButton,
                         &page.resetPasswordButton, &page.setPasswordButton})
        click(*button);
    page.setLoggedIn(true);
    for (auto* button :
         {&page.renameButton, &page.syncNowButton, &page.logoutButton, &page.setPasswordButton})
        click(*button);
    EXPECT_EQ(page.statusLabel.getText(), "");
}

TEST_F(AccountPage, EmptyOptionalFieldsArePassedAsEmptyTexts)
{
    CallLog log;
    log.attachTo(page);
    type(page.emailEditor, "a@b.c");
    type(page.codeEditor, "000111");
    click(page.codeLoginButton); // no nickname: an existing account
    type(page.newPasswordEditor, "abcdefgh");
    type(page.confirmPasswordEditor, "abcdefgh");
    click(page.setPasswordButton); // no current password: an account that has none yet
    EXPECT_EQ(log.calls,
              (std::vector<std::string>{"verifyCode|a@b.c|000111|", "setPassword||abcdefgh|abcdefgh"}));
}

// The three password fields draw one '*' per character, exactly as a plain field holding stars, and
// never the typed text; the callbacks still get the typed text.
TEST_F(AccountPage, PasswordFieldsAreMaskedOnScreen)
{
    CallLog log;
    log.attachTo(page);
    type(page.emailEditor, "a@b.c");
    type(page.passwordEditor, "hunter22");
    click(page.passwordLoginButton);
    ASSERT_EQ(log.calls, std::vector<std::string>{"passwordLogin|a@b.c|hunter22"});

    // A focused field draws another outline. The references never have the focus, and whether the
    // clicks above moved it off the fields depends on the display, which other clients share.
    juce::Component::unfocusAllComponents();
    for (auto* field : {&page.passwordEditor, &page.newPasswordEditor, &page.confirmPasswordEditor})
    {
        field->setText("hunter22", juce::dontSendNotification);
        juce::TextEditor stars, clear;
        for (auto* reference : {&stars, &clear})
        {
            reference->setSize(field->getWidth(), field->getHeight());
            page.addAndMakeVisible(reference);
        }
        stars.setText("********", juce::dontSendNotification);
        clear.setText("hunter22", juce::dontSendNotification);

        const auto shown = snapshot(*field);
        EXPECT_TRUE(samePixels(shown, snapshot(stars)));
        EXPECT_FALSE(samePixels(shown, snapshot(clear)));
        page.removeChildComponent(&stars);
        page.removeChildComponent(&clear);
    }
}

TEST_F(AccountPage, ClearPasswordFieldsEmptiesOnlyThePasswordFields)
{
    type(page.emailEditor, "a@b.c");
    type(page.codeEditor, "123456");
    type(page.passwordEditor, "p1");
    type(page.newPasswordEditor, "p2");
    type(page.confirmPasswordEditor, "p3");
    page.clearPasswordFields();
    EXPECT_EQ(page.passwordEditor.getText(), "");
    EXPECT_EQ(page.newPasswordEditor.getText(), "");
    EXPECT_EQ(page.confirmPasswordEditor.getText(), "");
    EXPECT_EQ(page.emailEditor.getText(), "a@b.c");
    EXPECT_EQ(page.codeEditor.getText(), "123456");
}

TEST(AccountPageStates, SettersShowTheStatesAndTexts)
{
    AccountComponent page;
    page.setSize(483, 560);
    EXPECT_FALSE(page.loggedIn);
    EXPECT_EQ(page.statusLabel.getText(), "");
    EXPECT_EQ(page.syncStatusLabel.getText(), "");

    page.emailEditor.setText("kept@x.y");
    page.showLoggedIn("dj@example.org", u8"小明");
    EXPECT_TRUE(page.loggedIn);
    EXPECT_EQ(page.accountLabel.getText(), u(u8"已登录：小明（dj@example.org）"));
    EXPECT_EQ(page.statusLabel.getText(), u(u8"登录成功"));

    page.setSyncStatusText(u(u8"曲库已同步"));
    page.setStatusText(u(u8"昵称已改"));
    EXPECT_EQ(page.syncStatusLabel.getText(), u(u8"曲库已同步"));
    EXPECT_EQ(page.statusLabel.getText(), u(u8"昵称已改"));

    page.showLoggedOut();
    EXPECT_FALSE(page.loggedIn);
    EXPECT_EQ(page.statusLabel.getText(), u(u8"未登录（可先不登录，直接播本地歌）"));
    EXPECT_EQ(page.syncStatusLabel.getText(), "");
    EXPECT_EQ(page.emailEditor.getText(), "kept@x.y");
    EXPECT_EQ(page.accountLabel.getText(), u(u8"已登录：小明（dj@example.org）")); // kept while hidden
}

TEST(AccountPageStates, FixedTextsFontsAndColours)
{
    AccountComponent page;
    EXPECT_EQ(page.titleLabel.getText(), u(u8"帐号与同步"));
    EXPECT_TRUE(page.titleLabel.getFont().isBold());
    EXPECT_FLOAT_EQ(page.titleLabel.getFont().getHeight(), 15.0f);
    EXPECT_FLOAT_EQ(page.noticeLabel.getFont().getHeight(), 12.0f);
    EXPECT_TRUE(page.noticeLabel.getText().startsWith(u(u8"先在曲库最全的那台设备上登录——")));
    EXPECT_TRUE(page.noticeLabel.getText().endsWith(u(u8"文件对不上显示“不在本机”。断网照常播本地歌。")));
    EXPECT_EQ(page.noticeLabel.findColour(juce::Label::textColourId), tovanel::Palette::warn);
    EXPECT_EQ(page.syncStatusLabel.findColour(juce::Label::textColourId), tovanel::Palette::textDim);
    EXPECT_EQ(page.newPasswordEditor.getTextToShowWhenEmpty(), u(u8"新密码"));
    EXPECT_EQ(page.confirmPasswordEditor.getTextToShowWhenEmpty(), u(u8"再输一次新密码"));
    for (auto* field : {&page.passwordEditor, &page.newPasswordEditor, &page.confirmPasswordEditor})
        EXPECT_EQ(field->getPasswordCharacter(), static_cast<juce::juce_wchar>('*'));
    for (auto* field : {&page.emailEditor, &page.codeEditor, &page.nicknameEditor, &page.renameEditor})
        EXPECT_EQ(field->getPasswordCharacter(), 0);

    const std::map<juce::Button*, const char*> buttons{{&page.sendCodeButton, u8"发送验证码"},
                                                       {&page.codeLoginButton, u8"验证码登录"},
                                                       {&page.passwordLoginButton, u8"密码登录"},
                                                       {&page.resetPasswordButton, u8"用验证码重置密码"},
                                                       {&page.setPasswordButton, u8"设置 / 修改密码"},
                                                       {&page.renameButton, u8"改名"},
                                                       {&page.syncNowButton, u8"立即同步"},
                                                       {&page.logoutButton, u8"退出登录（本地曲库保留）"}};
    for (const auto& [button, label] : buttons)
        EXPECT_EQ(button->getButtonText(), u(label));
}

// Where every visible widget sits, in each state, at the size the page has in a 1100 x 780 window.
struct LayoutCase
{
    const char* name;
    bool loggedIn;
    int width, height;
    std::vector<std::pair<juce::Component& (*)(AccountComponent&), juce::Rectangle<int>>> bounds;
};

void PrintTo(const LayoutCase& c, std::ostream* os)
{
    *os << c.name;
}

class AccountPageLayout : public testing::TestWithParam<LayoutCase>
{
};

TEST_P(AccountPageLayout, WidgetsSitWhereTheLayoutPutsThem)
{
    const auto& c = GetParam();
    AccountComponent page;
    page.setSize(c.width, c.height);
    page.setLoggedIn(c.loggedIn);

    std::vector<juce::Component*> expectedVisible;
    for (const auto& [member, rect] : c.bounds)
    {
        auto& child = member(page);
        EXPECT_EQ(child.getBounds(), rect) << c.name << " child " << expectedVisible.size();
        expectedVisible.push_back(&child);
    }
    auto shown = visibleChildren(page);
    std::sort(shown.begin(), shown.end());
    std::sort(expectedVisible.begin(), expectedVisible.end());
    EXPECT_EQ(shown, expectedVisible) << c.name;

    // The form holds every row; the view scrolls exactly when the page is shorter than the layout.
    for (auto* child : shown)
        EXPECT_TRUE(page.form.getLocalBounds().contains(child->getBounds())) << c.name;
    EXPECT_EQ(page.scrollView.getVerticalScrollBar().isVisible(), page.getLayoutHeight() > c.height) << c.name;
}

using A = AccountComponent;
using R = juce::Rectangle<int>;
// The widget of that name on a page.
#define W(name)                                                                                              \
    [](A& page) -> juce::Component& { return page.name; }
// clang-format off
INSTANTIATE_TEST_SUITE_P(Both, AccountPageLayout, testing::Values(
    // 483 x 382 is the page in a window of the default size: one row too short for the logged-in
    // state, so the form scrolls and is as wide as the page less the scroll bar (8).
    LayoutCase{"loggedIn", true, 483, 382, {
        {W(titleLabel), R(8, 8, 459, 22)}, {W(noticeLabel), R(8, 30, 459, 58)},
        {W(statusLabel), R(8, 88, 459, 18)}, {W(syncStatusLabel), R(8, 106, 459, 18)},
        {W(accountLabel), R(8, 128, 459, 20)},
        {W(renameLabel), R(8, 148, 110, 26)}, {W(renameEditor), R(118, 148, 349, 26)},
        {W(renameButton), R(8, 174, 90, 28)}, {W(syncNowButton), R(8, 206, 120, 28)},
        {W(logoutButton), R(8, 238, 230, 28)},
        {W(passwordLabel), R(8, 270, 110, 26)}, {W(passwordEditor), R(118, 270, 349, 26)},
        {W(newPasswordLabel), R(8, 296, 110, 26)}, {W(newPasswordEditor), R(118, 296, 349, 26)},
        {W(confirmPasswordEditor), R(8, 322, 459, 26)},
        {W(setPasswordButton), R(8, 348, 170, 28)}}},          // whole, below the fold
    LayoutCase{"loggedOut", false, 483, 520, {
        {W(titleLabel), R(8, 8, 467, 22)}, {W(noticeLabel), R(8, 30, 467, 58)},
        {W(statusLabel), R(8, 88, 467, 18)}, {W(syncStatusLabel), R(8, 106, 467, 18)},
        {W(emailLabel), R(8, 128, 110, 26)}, {W(emailEditor), R(118, 128, 357, 26)},
        {W(sendCodeButton), R(8, 154, 170, 28)},
        {W(codeLabel), R(8, 186, 110, 26)}, {W(codeEditor), R(118, 186, 357, 26)},
        {W(nicknameLabel), R(8, 212, 110, 26)}, {W(nicknameEditor), R(118, 212, 357, 26)},
        {W(codeLoginButton), R(8, 238, 170, 28)},
        {W(passwordLabel), R(8, 270, 110, 26)}, {W(passwordEditor), R(118, 270, 357, 26)},
        {W(passwordLoginButton), R(8, 296, 170, 28)},
        {W(newPasswordLabel), R(8, 328, 110, 26)}, {W(newPasswordEditor), R(118, 328, 357, 26)},
        {W(confirmPasswordEditor), R(8, 354, 467, 26)},
        {W(resetPasswordButton), R(8, 380, 190, 28)},
        {W(setPasswordButton), R(8, 412, 170, 28)}}},
    LayoutCase{"loggedOutShort", false, 483, 382, {            // every row whole; the form scrolls
        {W(titleLabel), R(8, 8, 459, 22)}, {W(noticeLabel), R(8, 30, 459, 58)},
        {W(statusLabel), R(8, 88, 459, 18)}, {W(syncStatusLabel), R(8, 106, 459, 18)},
        {W(emailLabel), R(8, 128, 110, 26)}, {W(emailEditor), R(118, 128, 349, 26)},
        {W(sendCodeButton), R(8, 154, 170, 28)},
        {W(codeLabel), R(8, 186, 110, 26)}, {W(codeEditor), R(118, 186, 349, 26)},
        {W(nicknameLabel), R(8, 212, 110, 26)}, {W(nicknameEditor), R(118, 212, 349, 26)},
        {W(codeLoginButton), R(8, 238, 170, 28)},
        {W(passwordLabel), R(8, 270, 110, 26)}, {W(passwordEditor), R(118, 270, 349, 26)},
        {W(passwordLoginButton), R(8, 296, 170, 28)},
        {W(newPasswordLabel), R(8, 328, 110, 26)}, {W(newPasswordEditor), R(118, 328, 349, 26)},
        {W(confirmPasswordEditor), R(8, 354, 459, 26)},
        {W(resetPasswordButton), R(8, 380, 190, 28)},
        {W(setPasswordButton), R(8, 412, 170, 28)}}},
    LayoutCase{"loggedOutNarrow", false, 200, 150, {            // narrower than the widest button:
        {W(titleLabel), R(8, 8, 230, 22)}, {W(noticeLabel), R(8, 30, 230, 58)},   // both bars
        {W(statusLabel), R(8, 88, 230, 18)}, {W(syncStatusLabel), R(8, 106, 230, 18)},
        {W(emailLabel), R(8, 128, 110, 26)}, {W(emailEditor), R(118, 128, 120, 26)},
        {W(sendCodeButton), R(8, 154, 170, 28)},
        {W(codeLabel), R(8, 186, 110, 26)}, {W(codeEditor), R(118, 186, 120, 26)},
        {W(nicknameLabel), R(8, 212, 110, 26)}, {W(nicknameEditor), R(118, 212, 120, 26)},
        {W(codeLoginButton), R(8, 238, 170, 28)},
        {W(passwordLabel), R(8, 270, 110, 26)}, {W(passwordEditor), R(118, 270, 120, 26)},
        {W(passwordLoginButton), R(8, 296, 170, 28)},
        {W(newPasswordLabel), R(8, 328, 110, 26)}, {W(newPasswordEditor), R(118, 328, 120, 26)},
        {W(confirmPasswordEditor), R(8, 354, 230, 26)},
        {W(resetPasswordButton), R(8, 380, 190, 28)},
        {W(setPasswordButton), R(8, 412, 170, 28)}}}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });
// clang-format on
