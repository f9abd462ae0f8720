#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <string>

namespace tovanel
{
/** The account page: the sign-in forms while logged out, the account line, renaming, sync now and
    logout while logged in, and the password form in both states.

    A plain view on the message thread: it talks to no service and stores nothing. Each button reads
    the fields it needs (as typed, UTF-8) and calls its callback when one is set; the owner writes
    the outcome back through the setters, which never call a callback.

    The widgets sit on a form inside a vertical scrolling view: a page shorter than the layout (the
    logged-out forms need 478 px, the page has about 380 in a window of the default size) scrolls
    instead of squeezing its last rows away, and a control that takes keyboard focus is scrolled into
    view. */
class AccountComponent : public juce::Component, private juce::FocusChangeListener
{
  public:
    std::function<void(const std::string& email)> onSendCode;
    std::function<void(const std::string& email, const std::string& code, const std::string& nickname)>
        onVerifyCode;
    std::function<void(const std::string& email, const std::string& password)> onPasswordLogin;
    std::function<void(const std::string& email, const std::string& code, const std::string& newPassword,
                       const std::string& confirmPassword)>
        onResetPassword;
    std::function<void(const std::string& currentPassword, const std::string& newPassword,
                       const std::string& confirmPassword)>
        onSetPassword;
    std::function<void()> onLogout;
    std::function<void()> onSyncNow;
    std::function<void(const std::string& nickname)> onRename;

    juce::Label titleLabel;
    juce::Label noticeLabel;
    juce::Label statusLabel;
    juce::Label syncStatusLabel;
    juce::Label emailLabel;
    juce::TextEditor emailEditor;
    juce::TextButton sendCodeButton;
    juce::Label codeLabel;
    juce::TextEditor codeEditor;
    juce::Label nicknameLabel;
    juce::TextEditor nicknameEditor;
    juce::TextButton codeLoginButton;
    juce::Label passwordLabel;
    juce::TextEditor passwordEditor;
    juce::TextButton passwordLoginButton;
    juce::Label newPasswordLabel;
    juce::TextEditor newPasswordEditor;
    juce::TextEditor confirmPasswordEditor;
    juce::TextButton resetPasswordButton;
    juce::TextButton setPasswordButton;
    juce::Label accountLabel;
    juce::Label renameLabel;
    juce::TextEditor renameEditor;
    juce::TextButton renameButton;
    juce::TextButton syncNowButton;
    juce::TextButton logoutButton;
    bool loggedIn = false;

    /** The widgets' parent, as tall as the layout needs (at least the page's height). */
    juce::Component form;
    /** Shows the form; scroll bars appear only when the page is shorter or narrower than the form. */
    juce::Viewport scrollView;

    /** Builds the page logged out, with empty status and sync lines. */
    AccountComponent();
    ~AccountComponent() override;

    /** The height the current state's layout takes, margins included. */
    int getLayoutHeight() const noexcept;
    /** The narrowest form: below it the page scrolls sideways rather than cutting the widest button. */
    static constexpr int minimumFormWidth = 246;

    /** Shows the widgets of one state, hides those of the other, and lays the page out again. */
    void setLoggedIn(bool isLoggedIn);
    /** Logged in: the account line names the nickname and the e-mail; the status line "登录成功". */
    void showLoggedIn(const std::string& email, const std::string& nickname);
    /** Logged out: the status line says so and the sync line is emptied; the fields keep their text. */
    void showLoggedOut();
    /** The status line: progress and results of account actions. */
    void setStatusText(const juce::String& text);
    /** The sync line: progress and results of syncing. */
    void setSyncStatusText(const juce::String& text);
    /** Empties the three password fields, so a secret does not stay on the page once it was sent. */
    void clearPasswordFields();

    void resized() override;

  private:
    void wireButtons();
    void layoutForm();
    /** Scrolls the view so that a widget on the form is wholly visible (when it fits). */
    void scrollIntoView(juce::Component& widget);
    void globalFocusChanged(juce::Component* focused) override;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AccountComponent)
};
} // namespace tovanel
