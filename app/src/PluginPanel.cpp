/*
 * Panel that edits the bus effect chain held by a PluginHost. It shows the host's available
 * effects in a list box, for which the panel itself is the model, plus the blacklist, the scan and
 * mount buttons, and a scrolling column of SlotRow objects, one per host slot. refreshFromHost is
 * the one rebuild step: it rereads effects, blacklist and slots, recreates every row and lays the
 * page out again. Rows act through defer because that rebuild destroys them. Editor windows are
 * tracked per slot with an id and are all closed before mount, move and remove.
 */
#include "tovanel/PluginPanel.h"

#include "tovanel/Palette.h"
#include "tovanel/Utf8Text.h"

namespace tovanel
{
// pluginList takes this panel as its model; refreshFromHost at the end fills the list, blacklist
// line and rows from the host's current state.
PluginPanel::PluginPanel(PluginHost& pluginHost)
    : host(pluginHost), clearBlacklistButton(utf8("清除黑名单")), scanDefaultButton(utf8("扫描默认目录")),
      scanDirectoryButton(utf8("扫描目录…")), mountButton(utf8("挂载选中插件")),
      pluginList("knownPlugins", this)
{
    titleLabel.setText(utf8("效果（总线插件）"), juce::dontSendNotification);
    titleLabel.setFont(juce::Font(15.0f, juce::Font::bold));
    titleLabel.setColour(juce::Label::textColourId, Palette::accent);
    blacklistLabel.setFont(juce::Font(12.0f));
    blacklistLabel.setColour(juce::Label::textColourId, Palette::warn);
    blacklistLabel.setMinimumHorizontalScale(1.0f);
    availableLabel.setText(utf8("可用插件（效果类）"), juce::dontSendNotification);
    availableLabel.setFont(juce::Font(13.0f, juce::Font::bold));
    pluginList.setRowHeight(22);
    // The list's accessible title follows the label above it.
    pluginList.setTitle(availableLabel.getText());
    chainLabel.setText(utf8("总线链（按顺序串联）"), juce::dontSendNotification);
    chainLabel.setFont(juce::Font(13.0f, juce::Font::bold));
    hintLabel.setText(
        utf8("只挂总线（最后输出），无侧链；先只用零/低延迟效果（EQ、压缩、染色），大延迟混响后测；"
             "坏插件会带崩整个应用，崩过一次的下次启动自动跳过并进黑名单。"),
        juce::dontSendNotification);
    hintLabel.setFont(juce::Font(12.0f));
    hintLabel.setColour(juce::Label::textColourId, Palette::textDim);
    hintLabel.setTooltip(hintLabel.getText());
    hintLabel.setMinimumHorizontalScale(1.0f); // wraps instead of squeezing the characters
    chainStatusLabel.setFont(juce::Font(12.0f));
    // false: rowsContainer is a member, so the viewport must not delete it.
    rowsViewport.setViewedComponent(&rowsContainer, false);
    // Vertical scroll bar only; layOutRows sizes rows to the viewport width.
    rowsViewport.setScrollBarsShown(true, false);

    clearBlacklistButton.onClick = [this] { onClearBlacklist(); };
    scanDefaultButton.onClick = [this] { onScanDefault(); };
    scanDirectoryButton.onClick = [this] { onScanDirectory(); };
    mountButton.onClick = [this] { onMountSelected(); };
    for (juce::Component* c : std::initializer_list<juce::Component*>{
             &clearBlacklistButton, &scanDefaultButton, &scanDirectoryButton, &mountButton, &pluginList})
        c->setHasFocusOutline(true);

    for (juce::Component* c : std::initializer_list<juce::Component*>{
             &titleLabel, &blacklistLabel, &clearBlacklistButton, &scanDefaultButton, &scanDirectoryButton,
             &mountButton, &availableLabel, &pluginList, &chainLabel, &rowsViewport, &hintLabel,
             &chainStatusLabel})
        addAndMakeVisible(c);
    refreshFromHost();
}

PluginPanel::~PluginPanel()
{
    // Editors first: each takes its plug-in editor with it while the instance still exists.
    editorWindows.clear();
    // Rows hold a reference to this panel, so they go while it is still whole.
    rows.clear();
    // The list box keeps a raw pointer to this panel as its model; clearing it stops calls into a
    // half-destroyed object.
    pluginList.setModel(nullptr);
}

// An empty chain gets a hint to scan and mount; otherwise the text gives the slot count and the
// count from getNumActive.
juce::String PluginPanel::chainSummary(const PluginHost& h)
{
    if (h.slots.empty())
        return utf8("链是空的：先扫描，再挂载一个效果。");
    return utf8("链上有 ") + juce::String(static_cast<int>(h.slots.size())) + utf8(" 个插件，其中 ") +
           juce::String(h.getNumActive()) + utf8(" 个正在生效。");
}

juce::String PluginPanel::slotText(const PluginHost::Slot& slot)
{
    // A description with no name falls back to its file or identifier; when both flags are set,
    // the blacklisted text wins over missing.
    juce::String text = slot.desc.name.isNotEmpty() ? slot.desc.name : slot.desc.fileOrIdentifier;
    if (slot.blacklisted)
        text << utf8("（黑名单，已跳过）");
    else if (slot.missing)
        text << utf8("（缺失）");
    return text;
}

juce::String PluginPanel::pluginNameOfUid(const juce::String& uid)
{
    // Read as text, not through juce::File: the uid comes from the settings file.
    const juce::String path = uid.trimCharactersAtEnd("/");
    // Trailing slashes are gone, so a path ending in "Foo.vst3/" yields "Foo.vst3"; a uid with no
    // slash comes back whole.
    const juce::String name = path.fromLastOccurrenceOf("/", false, false);
    // A uid made only of slashes trims to empty and is shown as it stands.
    return name.isNotEmpty() ? name : uid;
}

// Any found count of zero or less reads as "nothing new", with the error in brackets when there is
// one.
juce::String PluginPanel::scanResultText(int found, const juce::String& error)
{
    if (found > 0)
        return utf8("扫描完成：新增 ") + juce::String(found) + utf8(" 个插件。");
    juce::String text = utf8("扫描完成，没找到新插件");
    if (error.isNotEmpty())
        text << utf8("（") << error << utf8("）");
    return text;
}

void PluginPanel::refreshFromHost()
{
    // available is what getNumRows and paintListBoxItem index, so the list must be updated after
    // every reassignment.
    available = host.getAvailableEffects();
    pluginList.updateContent();
    pluginList.repaint();

    if (!host.blacklist.isEmpty())
    {
        const juce::String heading = utf8("上次崩溃跳过的插件（黑名单）：");
        juce::StringArray names;
        for (const juce::String& uid : host.blacklist)
            names.add(pluginNameOfUid(uid));
        blacklistLabel.setText(heading + names.joinIntoString(utf8("、")), juce::dontSendNotification);
        // The full paths, one per line: two bundles of one name in different folders stay apart.
        blacklistLabel.setTooltip(heading + "\n" + host.blacklist.joinIntoString("\n"));
        clearBlacklistButton.setVisible(true);
    }
    else
    {
        blacklistLabel.setText({}, juce::dontSendNotification);
        blacklistLabel.setTooltip({});
        clearBlacklistButton.setVisible(false);
    }

    // Rows are rebuilt, not patched: each one fixed its slot index, label and enabled buttons when
    // constructed, so any chain change leaves them stale.
    rows.clear();
    rowsContainer.removeAllChildren();
    for (int i = 0; i < static_cast<int>(host.slots.size()); ++i)
    {
        rows.push_back(std::make_unique<SlotRow>(*this, i));
        rowsContainer.addAndMakeVisible(*rows.back());
    }
    // This overwrites any earlier message, so callers that report a result set it after
    // refreshing.
    chainStatusLabel.setText(chainSummary(host), juce::dontSendNotification);
    // The blacklist line and the row count may have changed, and both change the layout.
    resized();
}

void PluginPanel::setMessage(const juce::String& text)
{
    chainStatusLabel.setText(text, juce::dontSendNotification);
}

void PluginPanel::onClearBlacklist()
{
    host.clearBlacklist();
    refreshFromHost();
    // Set after refreshFromHost, which would otherwise replace it with the chain summary.
    setMessage(utf8("黑名单已清除；被跳过的插件要重新挂载才会进链。"));
    if (onChainChanged)
        onChainChanged();
}

void PluginPanel::onScanDefault()
{
    setMessage(utf8("正在扫描默认目录…"));
    // The scan blocks the message thread: show the message before it starts.
    chainStatusLabel.repaint();
    // Off screen there is no peer, and the scan simply runs.
    if (auto* peer = getPeer())
        peer->performAnyPendingRepaintsNow();
    juce::String error;
    const int found = host.scanDefaultLocations(error);
    finishScan(found, error);
}

// Refresh first, then the result text, so the summary written by the refresh does not hide it.
void PluginPanel::finishScan(int found, const juce::String& error)
{
    refreshFromHost();
    setMessage(scanResultText(found, error));
    if (onChainChanged)
        onChainChanged();
}

void PluginPanel::onScanDirectory()
{
    // The shared_ptr is captured in the callback, which keeps the chooser alive until the async
    // dialog returns; the SafePointer drops the result if the panel is deleted meanwhile.
    auto chooser = std::make_shared<juce::FileChooser>(
        utf8("选择要扫描的插件目录"), juce::File::getSpecialLocation(juce::File::userHomeDirectory),
        juce::String(), true);
    chooser->launchAsync(
        juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
        [safe = juce::Component::SafePointer<PluginPanel>(this), chooser](const juce::FileChooser& fc)
        {
            if (safe != nullptr)
                safe->scanChosenFolder(fc.getResult());
        });
}

void PluginPanel::scanChosenFolder(const juce::File& folder)
{
    // A cancelled dialog is no scan at all, not a failed one.
    if (folder == juce::File())
        return;
    juce::String error;
    const int found = host.scanDirectory(folder, error);
    finishScan(found, error);
}

void PluginPanel::onMountSelected()
{
    const int row = pluginList.getSelectedRow();
    // No selection gives row -1.
    if (row < 0 || row >= available.size())
    {
        setMessage(utf8("先在上面选一个插件再挂载。"));
        return;
    }
    // Copied, not referenced: refreshFromHost reassigns available, and desc.name is still used
    // afterwards.
    const juce::PluginDescription desc = available.getReference(row);
    closeAllEditorWindows(); // the rebuild destroys every instance they show
    juce::String error;
    const bool mounted = host.addPlugin(desc, error);
    refreshFromHost();
    setMessage(mounted ? utf8("已挂载：") + desc.name : utf8("挂载失败：") + error);
}

// A linear search; openEditorForSlot raises an existing entry instead of adding one, so each slot
// has at most one entry here.
PluginEditorWindow* PluginPanel::getEditorWindow(int slot) const
{
    for (const EditorEntry& e : editorWindows)
        if (e.slot == slot)
            return e.window.get();
    return nullptr;
}

void PluginPanel::openEditorForSlot(int slot)
{
    if (auto* open = getEditorWindow(slot))
    {
        // One window per instance: a second click brings it back instead of a second editor.
        open->setVisible(true);
        open->toFront(true);
        return;
    }
    std::unique_ptr<PluginEditorWindow> window = host.createEditorWindow(slot);
    if (window == nullptr)
    {
        // The host raises a window it already shows for this instance; only no window at all is a
        // plug-in without an editor.
        if (!host.isEditorOpen(slot))
            setMessage(utf8("这个插件没有可打开的界面。"));
        return;
    }
    // The window asks to close through this callback; closeEditorWindow removes it later rather
    // than in the call.
    window->onCloseRequested = [this](PluginEditorWindow* w) { closeEditorWindow(w); };
    // closeEditorWindow treats id 0 as "not found", so the ids handed out here must stay nonzero.
    editorWindows.push_back({slot, nextEditorId++, std::move(window)});
}

void PluginPanel::closeEditorWindow(PluginEditorWindow* window)
{
    int id = 0;
    for (const EditorEntry& e : editorWindows)
        if (e.window.get() == window)
            id = e.id;
    if (id == 0)
        return; // not ours (any more)
    // Erasure waits: the request comes from the window's own callback, and destroying it there
    // would delete an object still on the call stack. Matching by id rather than pointer skips an
    // entry that closeAllEditorWindows has already destroyed, even if a new window takes the same
    // address.
    juce::MessageManager::callAsync(
        [safe = juce::Component::SafePointer<PluginPanel>(this), id]
        {
            if (safe == nullptr)
                return;
            auto& list = safe->editorWindows;
            list.erase(
                std::remove_if(list.begin(), list.end(), [id](const EditorEntry& e) { return e.id == id; }),
                list.end());
        });
}

void PluginPanel::closeAllEditorWindows()
{
    // Destroying an entry destroys its window and the plug-in editor in it.
    editorWindows.clear();
}

// Runs action after the current event returns; if the panel is gone by then, it is dropped.
// SlotRow uses this so the refresh cannot delete a row inside its own click handler.
void PluginPanel::defer(std::function<void(PluginPanel&)> action)
{
    juce::MessageManager::callAsync(
        [safe = juce::Component::SafePointer<PluginPanel>(this), action = std::move(action)]
        {
            if (safe != nullptr)
                action(*safe);
        });
}

void PluginPanel::moveSlotBy(int slot, int delta)
{
    const int target = slot + delta;
    // Moving slot 0 by -1 gives target -1, and moving the last slot by +1 gives the slot count;
    // both do nothing.
    if (target < 0 || target >= static_cast<int>(host.slots.size()))
        return;
    // Editors close before the host reorders the instances they show.
    closeAllEditorWindows();
    if (host.moveSlot(slot, target))
    {
        if (onChainChanged)
            onChainChanged();
        refreshFromHost();
    }
}

int PluginPanel::getNumRows()
{
    return available.size();
}

void PluginPanel::paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected)
{
    // Guards against a row index from before the last refresh.
    if (row < 0 || row >= available.size())
        return;
    const juce::PluginDescription& d = available.getReference(row);
    if (selected)
    {
        g.fillAll(Palette::raised);
        g.setColour(Palette::accent);
        // A 3 px accent bar at the left edge marks the selected row.
        g.fillRect(0, 0, 3, height);
    }
    g.setColour(Palette::text);
    g.setFont(13.0f);
    // Reads as "name — manufacturer (format)", starting 8 px in.
    g.drawText(d.name + utf8("  —  ") + d.manufacturerName + " (" + d.pluginFormatName + ")", 8, 0, width - 8,
               height, juce::Justification::centredLeft, true);
}

void PluginPanel::resized()
{
    auto area = getLocalBounds().reduced(6, 4);

    // The clear button is laid out from the right, so it stays on the page however narrow it is. The
    // blacklist line, when there is one, takes the full width below: beside title and button it had
    // room for its heading only.
    auto top = area.removeFromTop(24);
    titleLabel.setBounds(top.removeFromLeft(150));
    if (clearBlacklistButton.isVisible())
        clearBlacklistButton.setBounds(top.removeFromRight(110).reduced(2));
    // With no blacklist the label gets an empty rectangle and takes no height; otherwise it gets a
    // full-width line of blacklistLineHeight under the title row.
    blacklistLabel.setBounds(host.blacklist.isEmpty()
                                 ? juce::Rectangle<int>()
                                 : area.removeFromTop(blacklistLineHeight).reduced(4, 0));

    auto buttons = area.removeFromTop(34);
    scanDefaultButton.setBounds(buttons.removeFromLeft(130).reduced(2));
    scanDirectoryButton.setBounds(buttons.removeFromLeft(110).reduced(2));
    mountButton.setBounds(buttons.removeFromLeft(140).reduced(2));
    availableLabel.setBounds(area.removeFromTop(20).reduced(2, 0));
    pluginList.setBounds(area.removeFromTop(120).reduced(2));
    chainLabel.setBounds(area.removeFromTop(20).reduced(2, 0));
    // The hint takes three lines: squeezed onto one at the page's usual width it was unreadable.
    auto bottom = area.removeFromBottom(60);
    hintLabel.setBounds(bottom.removeFromTop(40).reduced(2, 0));
    chainStatusLabel.setBounds(bottom.reduced(2, 0));
    // The chain rows get whatever height the fixed parts leave, which can be nothing in a small
    // panel.
    rowsViewport.setBounds(area.reduced(2));
    layOutRows();
}

void PluginPanel::layOutRows()
{
    const int rowHeight = 30;
    const int needed = rowHeight * static_cast<int>(rows.size());
    // Four rows need 120 px; in a 100 px viewport they scroll, so the container loses the scroll
    // bar's thickness and no row lies under the bar.
    const bool scrolls = needed > rowsViewport.getHeight();
    const int width = rowsViewport.getWidth() - (scrolls ? rowsViewport.getScrollBarThickness() : 0);
    // At least the viewport's height, so the container fills it even with few rows.
    rowsContainer.setSize(juce::jmax(0, width), juce::jmax(needed, rowsViewport.getHeight()));
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i]->setBounds(0, rowHeight * static_cast<int>(i), rowsContainer.getWidth(), rowHeight);
}

//==================================================================================================

PluginPanel::SlotRow::SlotRow(PluginPanel& owner, int slot)
    : panel(owner), slotIndex(slot), bypassToggle(utf8("旁通")), editorButton(utf8("界面")),
      upButton(utf8("↑")), downButton(utf8("↓")), removeButton(utf8("移除"))
{
    const PluginHost& host = panel.host;
    const PluginHost::Slot& s = host.slots[static_cast<std::size_t>(slot)];
    const int count = static_cast<int>(host.slots.size());
    nameLabel.setText(slotText(s), juce::dontSendNotification);
    nameLabel.setFont(juce::Font(13.0f));
    nameLabel.setTooltip(nameLabel.getText());
    nameLabel.setMinimumHorizontalScale(1.0f);

    // A slot with nodeId 0 counts as not loaded: bypass is disabled, and no processor is asked
    // for.
    const bool loaded = s.nodeId != 0;
    bypassToggle.setToggleState(s.bypassed, juce::dontSendNotification);
    bypassToggle.setEnabled(loaded);
    juce::AudioProcessor* processor = loaded ? panel.host.getSlotProcessor(slot) : nullptr;
    editorButton.setEnabled(processor != nullptr && processor->hasEditor());
    // Up is disabled on the first row and down on the last; moveSlotBy rejects such moves too.
    upButton.setEnabled(slot > 0);
    downButton.setEnabled(slot + 1 < count);

    bypassToggle.setTooltip(utf8("旁通：插件留在链上但不处理声音"));
    editorButton.setTooltip(utf8("打开插件自己的界面"));
    upButton.setTooltip(utf8("在链上前移一位"));
    downButton.setTooltip(utf8("在链上后移一位"));
    removeButton.setTooltip(utf8("从链上移除"));
    // Accessible titles carry the plug-in name, so otherwise identical buttons in different rows
    // can be told apart.
    bypassToggle.setTitle(bypassToggle.getButtonText() + " " + nameLabel.getText());
    upButton.setTitle(utf8("上移 ") + nameLabel.getText());
    downButton.setTitle(utf8("下移 ") + nameLabel.getText());

    // Each action runs after the click returns: the refresh it ends with destroys this row.
    bypassToggle.onClick = [this]
    {
        // Read at click time; the deferred action may run after this row is gone, so it captures
        // values, never this.
        const bool on = bypassToggle.getToggleState();
        panel.defer(
            [slot = slotIndex, on](PluginPanel& p)
            {
                p.host.setSlotBypassed(slot, on);
                if (p.onChainChanged)
                    p.onChainChanged();
                p.refreshFromHost();
            });
    };
    editorButton.onClick = [this]
    { panel.defer([slot = slotIndex](PluginPanel& p) { p.openEditorForSlot(slot); }); };
    upButton.onClick = [this]
    { panel.defer([slot = slotIndex](PluginPanel& p) { p.moveSlotBy(slot, -1); }); };
    downButton.onClick = [this]
    { panel.defer([slot = slotIndex](PluginPanel& p) { p.moveSlotBy(slot, 1); }); };
    removeButton.onClick = [this]
    {
        panel.defer(
            [slot = slotIndex](PluginPanel& p)
            {
                // Editors close before the host drops the instance they show.
                p.closeAllEditorWindows();
                if (p.host.removeSlot(slot))
                {
                    if (p.onChainChanged)
                        p.onChainChanged();
                    p.refreshFromHost();
                }
            });
    };

    for (juce::Component* c : std::initializer_list<juce::Component*>{&bypassToggle, &editorButton, &upButton,
                                                                      &downButton, &removeButton})
        c->setHasFocusOutline(true);
    for (juce::Component* c : std::initializer_list<juce::Component*>{
             &nameLabel, &bypassToggle, &editorButton, &upButton, &downButton, &removeButton})
        addAndMakeVisible(c);
}

PluginPanel::SlotRow::~SlotRow() = default;

void PluginPanel::SlotRow::resized()
{
    auto r = getLocalBounds();
    // Fixed widths are taken from the right, 236 px in all, and the name gets what remains.
    removeButton.setBounds(r.removeFromRight(56).reduced(2));
    downButton.setBounds(r.removeFromRight(30).reduced(2));
    upButton.setBounds(r.removeFromRight(30).reduced(2));
    editorButton.setBounds(r.removeFromRight(56).reduced(2));
    bypassToggle.setBounds(r.removeFromRight(64).reduced(2));
    nameLabel.setBounds(r.reduced(4, 2));
}
} // namespace tovanel
