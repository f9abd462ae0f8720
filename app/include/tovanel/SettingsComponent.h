#pragma once

#include "tovanel/Calibration.h"

#include "tovanel/MixSettings.h"
#include "tovanel/TrackRecord.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace tovanel
{
/** The mix settings (transition kind, AutoDJ, pitch lock) and the beat-grid calibration of the track
    selected in the queue. Setters never fire the callbacks. Message thread only. */
class SettingsComponent : public juce::Component
{
  public:
    SettingsComponent();

    /** The height its rows take, margins included: a shorter page would squeeze the last rows. */
    static constexpr int layoutHeight = 372;

    /** A change of the transition kind or of either toggle, with the page's whole settings. */
    std::function<void(const MixSettings&)> onMixSettingsChanged;
    /** The apply button, with the track index and the four slider values. */
    std::function<void(int track, double firstBeatOffsetSec, double bpmScale, double nudgeMs,
                       int downbeatBeat)>
        onApplyCalibration;

    /** The nine transition kinds in the order of the combo box (ids 1 to 9). */
    static const juce::StringArray& transitionNames();

    void setMixSettings(const MixSettings& settings);
    MixSettings getMixSettings() const;
    /** Chooses the track whose calibration is edited; the record (or null) is read during the call
        only. A stored value outside its slider's range is shown as it is (with the decimals of the
        values inside), with a warning; so is why the track cannot be calibrated. */
    void setCalibrationTrack(int track, const TrackRecord* record);
    /** The same track now sits at another index (the list was reordered): only the index changes, the
        sliders keep what the user set. */
    void moveCalibrationTrack(int track) noexcept { calibrationTrack = track; }
    /** The slider values as they stand. */
    CalibrationValues getCalibrationValues() const;
    int getCalibrationTrack() const noexcept { return calibrationTrack; }

    void resized() override;

    juce::Label titleLabel;
    juce::Label transitionLabel;
    juce::ComboBox transitionBox;
    juce::Label noteLabel;
    juce::ToggleButton autoDJToggle;
    juce::ToggleButton pitchLockToggle;
    juce::Label calibrationTitleLabel;
    juce::Label calibrationTrackLabel;
    juce::Label firstBeatOffsetLabel;
    juce::Slider firstBeatOffsetSlider;
    juce::Label bpmScaleLabel;
    juce::Slider bpmScaleSlider;
    juce::Label nudgeLabel;
    juce::Slider nudgeSlider;
    juce::Label downbeatLabel;
    juce::Slider downbeatSlider;
    juce::TextButton applyCalibrationButton;
    /** Why the apply button cannot be used, on lines of their own below it: the track cannot be
        calibrated (not on this machine, no tempo), or a stored value is outside its range. */
    juce::Label calibrationWarningLabel;

  private:
    void reportMixSettings();
    void applyPressed();
    void updateWarning();

    int calibrationTrack = -1;
    juce::String refusal; // why the chosen track cannot be calibrated; empty when it can

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SettingsComponent)
};
} // namespace tovanel
