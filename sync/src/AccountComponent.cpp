/*
 * Builds the account page's widgets, shows or hides them by login state, and lays them out on a
 * form inside a scrolling viewport. Button clicks read the typed fields and pass them to the
 * owner's callbacks. The owner reports outcomes back through showLoggedIn, showLoggedOut and the
 * status setters. setLoggedIn stores the state that getLayoutHeight and layoutForm both read, then
 * calls resized. resized sizes the form and layoutForm places the rows. A desktop focus listener
 * scrolls the focused widget into view.
 */
#include "tovanel/AccountComponent.h"

#include "tovanel/Palette.h"
#include "tovanel/Utf8Text.h"

namespace tovanel
{
namespace
{
using Widgets = std::initializer_list<juce::Component*>;

// The literals on this page are UTF-8 text, which a plain char pointer conversion would not read
// as such, so they go through fromUTF8.
juce::String text(const char* utf8)
{
    return juce::String::fromUTF8(utf8);
}

// toStdString yields UTF-8, which is the encoding the callbacks are documented to receive.
std::string typed(const juce::TextEditor& editor)
{
    return editor.getText().toStdString();
}

// Fixed pixel sizes of the layout.
constexpr int margin = 8;
constexpr int fieldRowHeight = 26;
constexpr int fieldLabelWidth = 110;
constexpr int buttonRowHeight = 28;
constexpr int gapHeight = 4;
// Title 22, notice 58, two status lines of 18 each and a gap of 4 make 120 px. These figures must
// match the first take() calls in layoutForm.
constexpr int headerHeight = 22 + 58 + 18 + 18 + gapHeight;
// These sums repeat layoutForm's rows step by step: 248 px logged in and 312 logged out. With
// margins and header, getLayoutHeight gives 384 and 448. Changing a row in layoutForm without
// changing its sum here makes the form the wrong height.
constexpr int loggedInRowsHeight = 20 + 26 + 28 + 4 + 28 + 4 + 28 + 4 + 26 + 26 + 26 + 28;
constexpr int loggedOutRowsHeight = 26 + 28 + 4 + 26 + 26 + 28 + 4 + 26 + 28 + 4 + 26 + 26 + 28 + 4 + 28;
} // namespace

AccountComponent::AccountComponent()
{
    titleLabel.setText(text(u8"帐号与同步"), juce::dontSendNotification);
    titleLabel.setFont(juce::Font(15.0f, juce::Font::bold));

    noticeLabel.setText(text(u8"先在曲库最全的那台设备上登录——它的本地曲库会被收上去当基准；"
                             u8"别的设备后登录就拉下来。顺序反了会丢歌。音频文件不同步，各设备自己要有文件；"
                             u8"同步只认元数据，文件对不上显示“不在本机”。断网照常播本地歌。"),
                        juce::dontSendNotification);
    noticeLabel.setFont(juce::Font(12.0f));
    noticeLabel.setMinimumHorizontalScale(1.0f); // wraps over its lines instead of squeezing one
    noticeLabel.setColour(juce::Label::textColourId, Palette::warn);

    statusLabel.setFont(juce::Font(12.0f));
    syncStatusLabel.setFont(juce::Font(12.0f));
    syncStatusLabel.setColour(juce::Label::textColourId, Palette::textDim);

    emailLabel.setText(text(u8"邮箱"), juce::dontSendNotification);
    sendCodeButton.setButtonText(text(u8"发送验证码"));
    codeLabel.setText(text(u8"验证码（6 位）"), juce::dontSendNotification);
    nicknameLabel.setText(text(u8"昵称（新用户必填，2–16 字）"), juce::dontSendNotification);
    codeLoginButton.setButtonText(text(u8"验证码登录"));
    passwordLabel.setText(text(u8"密码"), juce::dontSendNotification);
    passwordEditor.setPasswordCharacter('*');
    passwordLoginButton.setButtonText(text(u8"密码登录"));
    newPasswordLabel.setText(text(u8"新密码（8–128 位）"), juce::dontSendNotification);
    newPasswordEditor.setPasswordCharacter('*');
    newPasswordEditor.setTextToShowWhenEmpty(text(u8"新密码"), Palette::textDim);
    confirmPasswordEditor.setPasswordCharacter('*');
    confirmPasswordEditor.setTextToShowWhenEmpty(text(u8"再输一次新密码"), Palette::textDim);
    resetPasswordButton.setButtonText(text(u8"用验证码重置密码"));
    setPasswordButton.setButtonText(text(u8"设置 / 修改密码"));
    accountLabel.setText(text(u8"未登录"), juce::dontSendNotification);
    renameLabel.setText(text(u8"改昵称"), juce::dontSendNotification);
    renameButton.setButtonText(text(u8"改名"));
    syncNowButton.setButtonText(text(u8"立即同步"));
    logoutButton.setButtonText(text(u8"退出登录（本地曲库保留）"));

    // Screen readers name each field by its label; the two unlabelled password fields by their hint.
    emailEditor.setTitle(emailLabel.getText());
    codeEditor.setTitle(codeLabel.getText());
    nicknameEditor.setTitle(nicknameLabel.getText());
    passwordEditor.setTitle(passwordLabel.getText());
    newPasswordEditor.setTitle(text(u8"新密码"));
    confirmPasswordEditor.setTitle(text(u8"再输一次新密码"));
    renameEditor.setTitle(renameLabel.getText());

    // Every widget is a child of the form, not of the page, so the viewport scrolls them together.
    for (juce::Component* child :
         Widgets{&titleLabel,        &noticeLabel,           &statusLabel,         &syncStatusLabel,
                 &emailLabel,        &emailEditor,           &sendCodeButton,      &codeLabel,
                 &codeEditor,        &nicknameLabel,         &nicknameEditor,      &codeLoginButton,
                 &passwordLabel,     &passwordEditor,        &passwordLoginButton, &newPasswordLabel,
                 &newPasswordEditor, &confirmPasswordEditor, &resetPasswordButton, &setPasswordButton,
                 &accountLabel,      &renameLabel,           &renameEditor,        &renameButton,
                 &syncNowButton,     &logoutButton})
        form.addAndMakeVisible(child);

    // Buttons show where the keyboard focus is with the look-and-feel's outline; the text editors
    // draw their own focused frame.
    for (juce::Button* button :
         {&sendCodeButton, &codeLoginButton, &passwordLoginButton, &resetPasswordButton, &setPasswordButton,
          &renameButton, &syncNowButton, &logoutButton})
        button->setHasFocusOutline(true);

    // false tells the viewport not to delete the form, which is a member of this object.
    scrollView.setViewedComponent(&form, false);
    scrollView.setScrollBarsShown(true, true);
    addAndMakeVisible(scrollView);
    // The desktop holds a raw pointer to this listener; the destructor removes it before the
    // object goes away.
    juce::Desktop::getInstance().addFocusChangeListener(this);

    // Callbacks are wired before the first layout. setLoggedIn(false) also runs resized, which
    // lays the page out for the logged-out state.
    wireButtons();
    setLoggedIn(false);
}

AccountComponent::~AccountComponent()
{
    juce::Desktop::getInstance().removeFocusChangeListener(this);
}

int AccountComponent::getLayoutHeight() const noexcept
{
    // The margin is counted twice, once for the top and once for the bottom.
    return 2 * margin + headerHeight + (loggedIn ? loggedInRowsHeight : loggedOutRowsHeight);
}

void AccountComponent::wireButtons()
{
    sendCodeButton.onClick = [this]
    {
        if (onSendCode)
            onSendCode(typed(emailEditor));
    };
    codeLoginButton.onClick = [this]
    {
        if (onVerifyCode)
            onVerifyCode(typed(emailEditor), typed(codeEditor), typed(nicknameEditor));
    };
    passwordLoginButton.onClick = [this]
    {
        if (onPasswordLogin)
            onPasswordLogin(typed(emailEditor), typed(passwordEditor));
    };
    resetPasswordButton.onClick = [this]
    {
        if (onResetPassword)
            onResetPassword(typed(emailEditor), typed(codeEditor), typed(newPasswordEditor),
                            typed(confirmPasswordEditor));
    };
    setPasswordButton.onClick = [this]
    {
        if (onSetPassword)
            onSetPassword(typed(passwordEditor), typed(newPasswordEditor), typed(confirmPasswordEditor));
    };
    renameButton.onClick = [this]
    {
        if (onRename)
            onRename(typed(renameEditor));
    };
    syncNowButton.onClick = [this]
    {
        if (onSyncNow)
            onSyncNow();
    };
    logoutButton.onClick = [this]
    {
        if (onLogout)
            onLogout();
    };
}

// The password fields and setPasswordButton appear in both states, so the third loop keeps them
// shown. resized runs again because the two states have different heights and row orders.
void AccountComponent::setLoggedIn(bool isLoggedIn)
{
    loggedIn = isLoggedIn;

    for (juce::Component* loggedOutOnly :
         Widgets{&emailLabel, &emailEditor, &sendCodeButton, &codeLabel, &codeEditor, &nicknameLabel,
                 &nicknameEditor, &codeLoginButton, &passwordLoginButton, &resetPasswordButton})
        loggedOutOnly->setVisible(!loggedIn);

    for (juce::Component* loggedInOnly :
         Widgets{&accountLabel, &renameLabel, &renameEditor, &renameButton, &syncNowButton, &logoutButton})
        loggedInOnly->setVisible(loggedIn);

    for (juce::Component* always :
         Widgets{&titleLabel, &noticeLabel, &statusLabel, &syncStatusLabel, &passwordLabel, &passwordEditor,
                 &newPasswordLabel, &newPasswordEditor, &confirmPasswordEditor, &setPasswordButton})
        always->setVisible(true);

    resized();
}

void AccountComponent::showLoggedIn(const std::string& email, const std::string& nickname)
{
    // The state changes before the texts are set, so the account line is already laid out and
    // visible.
    setLoggedIn(true);
    accountLabel.setText(text(u8"已登录：") + textFromUtf8(nickname) + text(u8"（") + textFromUtf8(email) +
                             text(u8"）"),
                         juce::dontSendNotification);
    statusLabel.setText(text(u8"登录成功"), juce::dontSendNotification);
}

void AccountComponent::showLoggedOut()
{
    setLoggedIn(false);
    statusLabel.setText(text(u8"未登录（可先不登录，直接播本地歌）"), juce::dontSendNotification);
    // The typed fields are left as they are; only the sync line is emptied.
    syncStatusLabel.setText({}, juce::dontSendNotification);
}

void AccountComponent::setStatusText(const juce::String& newText)
{
    statusLabel.setText(newText, juce::dontSendNotification);
}

void AccountComponent::setSyncStatusText(const juce::String& newText)
{
    syncStatusLabel.setText(newText, juce::dontSendNotification);
}

void AccountComponent::clearPasswordFields()
{
    // codeEditor is not among the fields cleared here.
    for (juce::TextEditor* field : {&passwordEditor, &newPasswordEditor, &confirmPasswordEditor})
        field->clear();
}

void AccountComponent::resized()
{
    scrollView.setBounds(getLocalBounds());

    // The form's size decides which scroll bars the view shows; a bar takes room from the other
    // direction, which may in turn call for the other bar.
    const int bar = scrollView.getScrollBarThickness();
    const int needed = getLayoutHeight();
    // Example with logged-out content (448 px needed) and an 8 px bar. A 300 × 380 page needs a
    // vertical bar, so the form is 292 × 448. A 250 × 380 page leaves 242 after that bar, which is
    // below 246, so the height drops to 372 and the form is 246 × 448. A logged-in 240 × 390 page
    // first needs no vertical bar. The horizontal bar then cuts the height to 382, which is below
    // 384, so the vertical bar appears after all.
    int width = getWidth(), height = getHeight();
    bool vertical = needed > height;
    if (vertical)
        width -= bar;
    if (minimumFormWidth > width)
    {
        height -= bar;
        if (!vertical && needed > height)
            width -= bar;
    }
    // Neither side falls below what the layout needs, so bars appear instead of rows being
    // squeezed.
    form.setSize(juce::jmax(width, minimumFormWidth), juce::jmax(height, needed));
    layoutForm();
}

void AccountComponent::scrollIntoView(juce::Component& widget)
{
    // The widget's bounds are moved into form coordinates, padded by the margin above and below,
    // and clipped to the form.
    const auto wanted = form.getLocalArea(&widget, widget.getLocalBounds())
                            .expanded(0, margin)
                            .getIntersection(form.getLocalBounds());
    const auto view = scrollView.getViewArea();
    auto x = view.getX(), y = view.getY();
    // The bottom is checked first and the top second, so a widget taller than the view shows its
    // top. Example: a view at y 0 with height 300 and a padded bottom of 408 scrolls to y 108.
    if (wanted.getBottom() > view.getBottom())
        y = wanted.getBottom() - view.getHeight();
    if (wanted.getY() < y)
        y = wanted.getY();
    if (wanted.getRight() > view.getRight())
        x = wanted.getRight() - view.getWidth();
    if (wanted.getX() < x)
        x = wanted.getX();
    scrollView.setViewPosition(x, y);
}

void AccountComponent::globalFocusChanged(juce::Component* focused)
{
    // Focus anywhere outside this form, such as another page, leaves the view where it is.
    // isParentOf matches descendants at any depth.
    if (focused != nullptr && form.isParentOf(focused))
        scrollIntoView(*focused);
}

void AccountComponent::layoutForm()
{
    // Rows from the top. The form is as tall as they need; each step still takes at most what is left,
    // so no size ever goes negative.
    auto area = form.getLocalBounds().reduced(margin);

    // take() never removes more than is left, so rows at the bottom shrink to zero height and
    // never get a negative height.
    auto take = [&area](int height) { return area.removeFromTop(juce::jmin(height, area.getHeight())); };
    auto fieldRow = [&take](juce::Label& label, juce::Component& editor)
    {
        auto row = take(fieldRowHeight);
        // The label is at most 110 px wide and the editor fills the rest of the row.
        label.setBounds(row.removeFromLeft(juce::jmin(fieldLabelWidth, row.getWidth())));
        editor.setBounds(row);
    };
    auto button = [&take](juce::Button& b, int width)
    {
        auto row = take(buttonRowHeight);
        // Buttons keep their fixed width from the left, narrowed only when the row is narrower.
        b.setBounds(row.removeFromLeft(juce::jmin(width, row.getWidth())));
    };
    auto gap = [&take] { take(gapHeight); };

    titleLabel.setBounds(take(22));
    noticeLabel.setBounds(take(58));
    statusLabel.setBounds(take(18));
    syncStatusLabel.setBounds(take(18));
    gap();

    if (loggedIn)
    {
        accountLabel.setBounds(take(20));
        fieldRow(renameLabel, renameEditor);
        button(renameButton, 90);
        gap();
        button(syncNowButton, 120);
        gap();
        button(logoutButton, 230);
        gap();
        fieldRow(passwordLabel, passwordEditor);
        fieldRow(newPasswordLabel, newPasswordEditor);
        // The confirm field has no label and takes a whole row from the left edge.
        confirmPasswordEditor.setBounds(take(fieldRowHeight));
        button(setPasswordButton, 170);
    }
    else
    {
        fieldRow(emailLabel, emailEditor);
        button(sendCodeButton, 170);
        gap();
        fieldRow(codeLabel, codeEditor);
        fieldRow(nicknameLabel, nicknameEditor);
        button(codeLoginButton, 170);
        gap();
        // The password row sits here in the logged-out state and lower down when logged in, so
        // each branch places it itself.
        fieldRow(passwordLabel, passwordEditor);
        button(passwordLoginButton, 170);
        gap();
        fieldRow(newPasswordLabel, newPasswordEditor);
        confirmPasswordEditor.setBounds(take(fieldRowHeight));
        button(resetPasswordButton, 190);
        gap();
        button(setPasswordButton, 170);
    }
}
} // namespace tovanel
