#include "tovanel/DeckComponent.h"

#include "tovanel/Utf8Text.h"

#include "tovanel/Palette.h"

namespace tovanel
{
TrackRecord recordWithoutSamples(const TrackRecord& record)
{
    // Copying the shared buffer only counts one more owner; the record keeps it, so dropping it
    // here frees nothing under the caller's lock.
    TrackRecord copy = record;
    copy.samples = sarvel::SampleBuffer();
    return copy;
}

DeckComponent::DeckComponent(const juce::String& caption, juce::AudioFormatManager& formats,
                             juce::AudioThumbnailCache& cache)
    : waveform(formats, cache)
{
    captionLabel.setText(caption, juce::dontSendNotification);
    captionLabel.setFont(juce::Font(12.0f, juce::Font::bold));
    captionLabel.setColour(juce::Label::textColourId, Palette::accent);
    trackTitleLabel.setFont(juce::Font(17.0f, juce::Font::bold));
    trackInfoLabel.setFont(juce::Font(13.0f));
    trackInfoLabel.setColour(juce::Label::textColourId, Palette::textDim);
    // A long title ends in an ellipsis rather than being squeezed; its tooltip shows it whole.
    trackTitleLabel.setMinimumHorizontalScale(1.0f);
    addAndMakeVisible(captionLabel);
    addAndMakeVisible(trackTitleLabel);
    addAndMakeVisible(trackInfoLabel);
    addAndMakeVisible(waveform);
}

juce::String DeckComponent::titleText(const TrackRecord* record)
{
    if (record == nullptr)
        return utf8("—");
    juce::String text = utf8(record->title);
    if (!record->artist.empty())
        text << utf8(" — ") << utf8(record->artist);
    return text;
}

juce::String DeckComponent::infoText(const TrackRecord* record)
{
    if (record == nullptr)
        return {};
    if (record->missing)
        return utf8("不在本机 — 重新导入同名文件后恢复");
    if (record->measured)
        return juce::String(record->bpm, 2) + utf8(" BPM  ·  ") + utf8(record->camelot) + utf8("  ·  ") +
               juce::String(record->durationSec, 1) + "s";
    return utf8("未测量 — 走纯淡化");
}

void DeckComponent::setTrack(const TrackRecord* record)
{
    const juce::String title = titleText(record);
    trackTitleLabel.setText(title, juce::dontSendNotification);
    trackTitleLabel.setTooltip(record != nullptr ? title : juce::String());
    trackInfoLabel.setText(infoText(record), juce::dontSendNotification);
    const juce::String path = record != nullptr ? utf8(record->path) : juce::String();
    // A cloud track may carry a bare file name as its path: there is nothing on disk to draw then.
    if (record == nullptr || record->missing || !juce::File::isAbsolutePath(path))
        waveform.clearFile();
    else
        waveform.setFile(juce::File(path));
}

void DeckComponent::setProgress(double fraction)
{
    waveform.setProgress(fraction);
}

void DeckComponent::resized()
{
    auto area = getLocalBounds().reduced(8);
    captionLabel.setBounds(area.removeFromTop(16));
    trackTitleLabel.setBounds(area.removeFromTop(24));
    trackInfoLabel.setBounds(area.removeFromTop(18));
    area.removeFromTop(4);
    waveform.setBounds(area);
}
} // namespace tovanel
