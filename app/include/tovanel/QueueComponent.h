#pragma once

#include "tovanel/EngineAdapter.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace tovanel
{
/** The play queue: every track of the adapter's list in its stored order, with the buttons to add
    files and to import the seed tracks. It reads the adapter's list (under its lock) whenever a row is
    painted and owns no track data. Message thread only. */
class QueueComponent : public juce::Component, public juce::ListBoxModel
{
  public:
    explicit QueueComponent(EngineAdapter& adapter);
    ~QueueComponent() override;

    std::function<void(const juce::Array<juce::File>&)> onAddSongs;
    std::function<void()> onImportSeed;
    /** The selected row, or -1 when nothing is selected. */
    std::function<void(int row)> onTrackSelected;

    /** Re-reads the row count; call after every change of the adapter's list. */
    void refreshList();
    /** Selects that row alone, scrolls it into view and reports it as a click would. */
    void selectRow(int row);
    /** Shows that row as selected (-1: none) without reporting it. */
    void showSelectedRow(int row);
    int getSelectedRow() const { return listBox.getSelectedRow(); }

    /** The right-column text of a record: "不在本机", tempo and key, or "未测量". */
    static juce::String rightColumnText(const TrackRecord& record);

    int getNumRows() override;
    void paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) override;
    void selectedRowsChanged(int lastRowSelected) override;
    juce::String getTooltipForRow(int row) override;

    void resized() override;

    EngineAdapter& engine;
    juce::ListBox listBox;
    juce::TextButton addSongsButton;
    juce::TextButton importSeedButton;
    juce::Label formatsLabel;

  private:
    bool reportSelection = true;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(QueueComponent)
};
} // namespace tovanel
