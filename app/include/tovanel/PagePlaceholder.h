#pragma once

#include "tovanel/TrackRecord.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace tovanel
{
/** Stands in a page slot of the main window (decks, queue, settings, account, effects) until that
    page exists: a framed panel with its caption and, for a deck, the title it would show. */
class PagePlaceholder : public juce::Component
{
  public:
    explicit PagePlaceholder(const juce::String& caption);

    /** For a deck slot: the record it shows (null for none); the title is copied at once. */
    void setTrack(const TrackRecord* record);
    const juce::String& getCaption() const noexcept { return caption; }
    const juce::String& getShownTitle() const noexcept { return shownTitle; }

    void paint(juce::Graphics&) override;

  private:
    juce::String caption;
    juce::String shownTitle;
};
} // namespace tovanel
