/*
 * Shows the engine's track list as a JUCE list box model, with two buttons and a format note below
 * it. Every row count, paint and tooltip reads engine.tracks under engine.lockTracks(), so paint
 * and tooltip check the row against the size again. Button clicks and user selection go out
 * through the onAddSongs, onImportSeed and onTrackSelected callbacks. showSelectedRow lets the
 * owner move the selection without hearing it back. refreshList must be called after the tracks
 * change so the list box fetches a fresh count.
 */
#include "tovanel/QueueComponent.h"

#include "tovanel/Utf8Text.h"

#include "tovanel/Palette.h"

namespace tovanel
{
// Passing this to the list box makes this component its model, which is why the destructor
// detaches it.
QueueComponent::QueueComponent(EngineAdapter& adapter)
    : engine(adapter), listBox("queue", this), addSongsButton(utf8("添加歌曲")),
      importSeedButton(utf8("导入种子（两首测试歌）"))
{
    listBox.setRowHeight(28);
    listBox.setColour(juce::ListBox::backgroundColourId, Palette::surface);
    listBox.setHasFocusOutline(true);
    listBox.setTitle(utf8("播放队列"));
    addSongsButton.onClick = [this]
    {
        if (onAddSongs)
            onAddSongs({}); // the main component opens its own dialog
    };
    importSeedButton.onClick = [this]
    {
        if (onImportSeed)
            onImportSeed();
    };
    addSongsButton.setHasFocusOutline(true);
    importSeedButton.setHasFocusOutline(true);
    formatsLabel.setText(utf8("MP3 / AAC / FLAC / WAV / OGG（本机解码）"), juce::dontSendNotification);
    formatsLabel.setFont(juce::Font(12.0f));
    formatsLabel.setColour(juce::Label::textColourId, Palette::textDim);
    addAndMakeVisible(listBox);
    addAndMakeVisible(addSongsButton);
    addAndMakeVisible(importSeedButton);
    addAndMakeVisible(formatsLabel);
}

QueueComponent::~QueueComponent()
{
    // Detaches the model before the members are torn down, so the list box cannot call back into a
    // component already being destroyed.
    listBox.setModel(nullptr);
}

void QueueComponent::refreshList()
{
    // updateContent makes the list box call getNumRows again; repaint redraws rows whose text
    // changed while the count stayed the same.
    listBox.updateContent();
    listBox.repaint();
}

void QueueComponent::selectRow(int row)
{
    listBox.selectRow(row);
}

void QueueComponent::showSelectedRow(int row)
{
    // reportSelection is false only for this scope, so selectedRowsChanged, fired by the change
    // below, does not call onTrackSelected; the setter restores the old value on exit.
    const juce::ScopedValueSetter<bool> silent(reportSelection, false);
    // A negative row, such as -1 for no track, clears the selection.
    if (row < 0)
        listBox.deselectAllRows();
    else
        listBox.selectRow(row);
}

// Missing wins over measured. A measured track shows its bpm with two decimals and its Camelot
// key, e.g. bpm 124.5 shows as 124.50.
juce::String QueueComponent::rightColumnText(const TrackRecord& record)
{
    if (record.missing)
        return utf8("不在本机");
    if (record.measured)
        return juce::String(record.bpm, 2) + utf8("  ·  ") + utf8(record.camelot);
    return utf8("未测量");
}

int QueueComponent::getNumRows()
{
    const auto lock = engine.lockTracks();
    return static_cast<int>(engine.tracks.size());
}

void QueueComponent::paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected)
{
    // The texts are copied out under the lock so that drawing happens after it is released.
    juce::String left, right;
    bool missing = false;
    {
        const auto lock = engine.lockTracks();
        // The list box may still hold a stale count.
        if (row < 0 || row >= static_cast<int>(engine.tracks.size()))
            return;
        const TrackRecord& record = engine.tracks[static_cast<std::size_t>(row)];
        // Numbers are one-based: row 0 draws as "1.  title".
        left = juce::String(row + 1) + ".  " + utf8(record.title);
        right = rightColumnText(record);
        missing = record.missing;
    }

    if (selected)
    {
        g.setColour(Palette::raised);
        g.fillRect(0, 0, width, height);
        // Raised on surface is too faint to find: an accent bar marks the selected row.
        g.setColour(Palette::accent);
        g.fillRect(0, 0, 3, height);
    }
    g.setColour(missing ? Palette::warn : Palette::text);
    g.setFont(14.0f);
    // The title spans x=8 to width-122 and the right text spans width-122 to width-8, so the two
    // abut and both truncate with an ellipsis; on width 400 they span 8..278 and 278..392.
    g.drawText(left, 8, 0, width - 130, height, juce::Justification::centredLeft, true);
    g.setColour(Palette::textDim);
    g.setFont(12.0f);
    g.drawText(right, width - 122, 0, 114, height, juce::Justification::centredRight, true);
}

void QueueComponent::selectedRowsChanged(int lastRowSelected)
{
    // JUCE passes -1 as lastRowSelected when the selection is cleared, and that value is forwarded
    // as it is.
    if (reportSelection && onTrackSelected)
        onTrackSelected(lastRowSelected);
}

juce::String QueueComponent::getTooltipForRow(int row)
{
    const auto lock = engine.lockTracks();
    if (row < 0 || row >= static_cast<int>(engine.tracks.size()))
        return {};
    const TrackRecord& record = engine.tracks[static_cast<std::size_t>(row)];
    // The whole title (and artist), for rows whose title ends in an ellipsis.
    juce::String tip = utf8(record.title);
    if (!record.artist.empty())
        tip << utf8(" — ") << utf8(record.artist);
    return tip;
}

void QueueComponent::resized()
{
    // An 8 px margin all round; the bottom 30 px row holds a 110 px button, an 8 px gap, a 190 px
    // button and the label in the rest, and 6 px separate it from the list.
    auto area = getLocalBounds().reduced(8);
    auto buttons = area.removeFromBottom(30);
    addSongsButton.setBounds(buttons.removeFromLeft(110));
    buttons.removeFromLeft(8);
    importSeedButton.setBounds(buttons.removeFromLeft(190));
    formatsLabel.setBounds(buttons);
    area.removeFromBottom(6);
    listBox.setBounds(area);
}
} // namespace tovanel
