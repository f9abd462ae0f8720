#pragma once

#include "tovanel/PluginHost.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

namespace tovanel
{
/** The effects page: scan for VST3 effects, mount one at the end of the chain, bypass, reorder and
    remove the chain's slots, open a plug-in's editor, clear the blacklist. Everything goes through the
    PluginHost it is given. Message thread only.

    A row's button never destroys its row while it runs: the action is posted and runs after the click
    has returned. Every change that rebuilds the chain (mount, move, remove) closes the editor windows
    first, because the rebuild destroys the instances they show. */
class PluginPanel : public juce::Component, public juce::ListBoxModel
{
  public:
    class SlotRow;

    explicit PluginPanel(PluginHost& host);
    ~PluginPanel() override;

    /** The blacklist line's height: two lines of its text, shown below the title when the blacklist
        is not empty. */
    static constexpr int blacklistLineHeight = 30;
    /** The height below which the fixed rows (the blacklist line included) would squeeze the chain to
        less than two slot rows. */
    static constexpr int minimumHeight = 350 + blacklistLineHeight;

    /** The host's stored state changed (the main component saves it). */
    std::function<void()> onChainChanged;

    /** Re-reads the host: available effects, blacklist line, one row per slot, the chain summary. */
    void refreshFromHost();

    void onClearBlacklist();
    void onScanDefault();
    void onScanDirectory();
    /** What the folder dialog hands back: scans the folder; an empty file (a cancelled dialog) does
        nothing at all. */
    void scanChosenFolder(const juce::File& folder);
    void onMountSelected();
    /** Opens the slot's editor, or raises the window already open for it. */
    void openEditorForSlot(int slot);
    /** Removes the window on a later turn of the message loop (never inside its own callback). */
    void closeEditorWindow(PluginEditorWindow* window);
    /** Closes every editor window at once. */
    void closeAllEditorWindows();

    /** The chain summary for a host: empty chain, or slots and active ones. */
    static juce::String chainSummary(const PluginHost& host);
    /** The text of a slot's row: its name (or uid) and why it is skipped. */
    static juce::String slotText(const PluginHost::Slot& slot);
    /** A plug-in as the blacklist line names it: the bundle's file name (the last part of its path),
        or the uid itself when that has none. */
    static juce::String pluginNameOfUid(const juce::String& uid);
    /** The result message of a scan. */
    static juce::String scanResultText(int found, const juce::String& error);

    int getNumRows() override;
    void paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) override;
    void resized() override;

    int getNumEditorWindows() const noexcept { return static_cast<int>(editorWindows.size()); }
    PluginEditorWindow* getEditorWindow(int slot) const;
    const std::vector<std::unique_ptr<SlotRow>>& getRows() const noexcept { return rows; }

    PluginHost& host;
    juce::Array<juce::PluginDescription> available;
    juce::Label titleLabel;
    juce::Label blacklistLabel;
    juce::TextButton clearBlacklistButton;
    juce::TextButton scanDefaultButton;
    juce::TextButton scanDirectoryButton;
    juce::TextButton mountButton;
    juce::Label availableLabel;
    juce::ListBox pluginList;
    juce::Label chainLabel;
    /** Scrolls the rows when there are more than fit. */
    juce::Viewport rowsViewport;
    juce::Component rowsContainer;
    juce::Label hintLabel;
    juce::Label chainStatusLabel;

    /** One slot of the chain: its name and its bypass, editor, up, down and remove controls. */
    class SlotRow : public juce::Component
    {
      public:
        SlotRow(PluginPanel& panel, int slot);
        ~SlotRow() override;
        void resized() override;

        PluginPanel& panel;
        const int slotIndex;
        juce::Label nameLabel;
        juce::ToggleButton bypassToggle;
        juce::TextButton editorButton;
        juce::TextButton upButton;
        juce::TextButton downButton;
        juce::TextButton removeButton;
    };

  private:
    struct EditorEntry
    {
        int slot;
        int id; // a posted removal finds its window by this, never by an address that may be reused
        std::unique_ptr<PluginEditorWindow> window;
    };

    // Runs a row's action after the click that asked for it has returned; skipped if the page is gone.
    void defer(std::function<void(PluginPanel&)> action);
    void layOutRows();
    // Moves a slot one place up (-1) or down (+1); the editors close first, the move rebuilds.
    void moveSlotBy(int slot, int delta);
    void setMessage(const juce::String& text);
    void finishScan(int found, const juce::String& error);

    std::vector<std::unique_ptr<SlotRow>> rows;
    std::vector<EditorEntry> editorWindows;
    int nextEditorId = 1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PluginPanel)
};
} // namespace tovanel
