#pragma once

#include "tovanel/WaveformComponent.h"

#include "tovanel/TrackRecord.h"

namespace tovanel
{
/** A copy of the record with every field but the decoded samples: what a deck needs, cheap to take
    under the tracks lock. */
TrackRecord recordWithoutSamples(const TrackRecord& record);

/** One deck: caption, title line, info line (tempo, key, length, or why there is none) and the track's
    waveform. It copies what it shows from the record at once and keeps no pointer to it. Message
    thread only. */
class DeckComponent : public juce::Component
{
  public:
    DeckComponent(const juce::String& caption, juce::AudioFormatManager& formats,
                  juce::AudioThumbnailCache& cache);

    /** Shows this record, or the empty deck for null. */
    void setTrack(const TrackRecord* record);
    /** Progress line of the waveform, 0 to 1. */
    void setProgress(double fraction);

    /** The texts a deck shows for a record (or null): title line and info line. */
    static juce::String titleText(const TrackRecord* record);
    static juce::String infoText(const TrackRecord* record);

    void resized() override;

    juce::Label captionLabel;
    juce::Label trackTitleLabel;
    juce::Label trackInfoLabel;
    WaveformComponent waveform;

  private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(DeckComponent)
};
} // namespace tovanel
