#pragma once

#include <juce_audio_utils/juce_audio_utils.h>

#include <functional>

namespace tovanel
{
/** One track's waveform with a progress line and a marker at the last clicked time. The thumbnail is
    read on the cache's thread and fills in through change messages. Message thread only. */
class WaveformComponent : public juce::Component, private juce::ChangeListener
{
  public:
    /** Inner margin left and right of the drawn waveform, in pixels. */
    static constexpr int margin = 4;

    WaveformComponent(juce::AudioFormatManager& formats, juce::AudioThumbnailCache& cache);
    ~WaveformComponent() override;

    /** Called after a click with the marked time in seconds. */
    std::function<void(double seconds)> onPositionClicked;

    /** Shows this file: progress back to the start, no marker. */
    void setFile(const juce::File& audioFile);
    /** Shows nothing. */
    void clearFile();
    /** Progress line position, 0 to 1; values outside are clamped and a non-finite value counts as 0. */
    void setProgress(double fraction);

    double getProgress() const noexcept { return progress; }
    /** The last clicked time in seconds; below 0 when there is no marker. */
    double getMarkerSeconds() const noexcept { return markerSeconds; }
    const juce::File& getFile() const noexcept { return file; }
    /** Length of the loaded waveform in seconds; 0 while nothing is loaded. */
    double getTotalLength() const { return thumbnail.getTotalLength(); }

    /** The x of the progress line for a component of this width, or -1 when the width leaves no room
        for one (8 pixels or less). */
    static int progressLineX(int width, double fraction) noexcept;

    void paint(juce::Graphics& g) override;
    void mouseDown(const juce::MouseEvent& event) override;

  private:
    void changeListenerCallback(juce::ChangeBroadcaster* source) override;

    juce::AudioThumbnail thumbnail;
    juce::File file;
    double progress = 0.0;
    double markerSeconds = -1.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(WaveformComponent)
};
} // namespace tovanel
