/*
 * Builds the mix-preference and calibration panel. A transition combo box and two toggles report a
 * whole MixSettings through onMixSettingsChanged on each change, and four sliders edit the
 * calibration of one chosen track. setCalibrationTrack loads that track's stored values, widening
 * a slider's range when a stored value lies outside it, and sets the refusal text that keeps the
 * apply button disabled. Each slider move reruns updateWarning, which checks the values and
 * narrows the widened ranges once all of them pass. applyPressed sends the track index and the
 * slider values to onApplyCalibration.
 */
#include "tovanel/SettingsComponent.h"

#include "tovanel/Utf8Text.h"

#include "tovanel/Palette.h"

#include <cmath>

namespace tovanel
{
namespace
{
// The decimals of the range's step (0.001: three, 1: none).
int decimalsOf(const CalibrationRange& range)
{
    int decimals = 0;
    // Multiplies the step by ten until it is whole, at most six times: 0.25 becomes 2.5, then 25,
    // giving 2. The 1e-9 tolerance absorbs the binary rounding of decimal steps, and a step of 0
    // or 1 gives none.
    for (double step = range.step; decimals < 6 && std::abs(step - std::round(step)) > 1.0e-9; step *= 10.0)
        ++decimals;
    return decimals;
}

void setUpSlider(juce::Slider& slider, const CalibrationRange& range, double value)
{
    slider.setSliderStyle(juce::Slider::LinearHorizontal);
    slider.setTextBoxStyle(juce::Slider::TextBoxRight, false, 70, 20);
    slider.setRange(range.minimum, range.maximum, range.step);
    // Fixed, so that a stored value outside the range (shown on a widened range without a step) keeps
    // the decimals of the values inside it.
    slider.setNumDecimalPlacesToDisplay(decimalsOf(range));
    // No notification, so setting up a slider never triggers updateWarning.
    slider.setValue(value, juce::dontSendNotification);
    // Sliders take no focus by default; arrow keys step them once focused.
    slider.setWantsKeyboardFocus(true);
    slider.setHasFocusOutline(true);
}

// Shows a stored value: inside the range as the Part's slider would, outside it as it is (the range is
// widened to hold it) so that the next apply does not silently rewrite it. False when it was outside.
bool showStoredValue(juce::Slider& slider, const CalibrationRange& range, double value)
{
    // A NaN or infinite stored value shows as 0 clamped into the range, so it shows as the minimum
    // when 0 lies below the range, and it counts as outside.
    if (!std::isfinite(value))
    {
        slider.setRange(range.minimum, range.maximum, range.step);
        slider.setValue(juce::jlimit(range.minimum, range.maximum, 0.0), juce::dontSendNotification);
        return false;
    }
    const bool inside = range.contains(value);
    if (inside)
        slider.setRange(range.minimum, range.maximum, range.step);
    else
        slider.setRange(juce::jmin(range.minimum, value), juce::jmax(range.maximum, value), 0.0);
    // Without notification this skips updateWarning; setCalibrationTrack calls it once after all
    // four sliders are loaded.
    slider.setValue(value, juce::dontSendNotification);
    return inside;
}

void resetRange(juce::Slider& slider, const CalibrationRange& range)
{
    // Only a widened slider differs from the normal bounds, so the others are left untouched; the
    // value read before the change is set again without notification.
    if (slider.getMinimum() != range.minimum || slider.getMaximum() != range.maximum)
    {
        const double value = slider.getValue();
        slider.setRange(range.minimum, range.maximum, range.step);
        slider.setValue(value, juce::dontSendNotification);
    }
}
} // namespace

// The order is the combo box order: item id i+1 is names[i], so id 9 is "structure".
const juce::StringArray& SettingsComponent::transitionNames()
{
    static const juce::StringArray names{"beatmatched", "lowend",  "echo",     "chop",     "spinback",
                                         "brake",       "hardcut", "purefade", "structure"};
    return names;
}

SettingsComponent::SettingsComponent()
    : autoDJToggle(utf8("AutoDJ（播完自动续歌）")), pitchLockToggle(utf8("音调锁定（R3 下恒为开）")),
      applyCalibrationButton(utf8("应用校准并重建"))
{
    titleLabel.setText(utf8("混音与校准"), juce::dontSendNotification);
    titleLabel.setFont(juce::Font(15.0f, juce::Font::bold));
    transitionLabel.setText(utf8("接法（9 种）"), juce::dontSendNotification);
    const juce::StringArray& names = transitionNames();
    for (int i = 0; i < names.size(); ++i)
        transitionBox.addItem(names[i], i + 1);
    transitionBox.setSelectedId(9, juce::dontSendNotification);
    transitionBox.setTitle(utf8("接法"));
    noteLabel.setText(
        utf8("注意：核心经 C API "
             "只接受自动选择（structure），这里的接法是偏好记录；实际用的接法见状态行的“上个过渡”。"),
        juce::dontSendNotification);
    noteLabel.setFont(juce::Font(11.0f));
    noteLabel.setMinimumHorizontalScale(1.0f); // wraps onto its second line instead of squeezing
    noteLabel.setColour(juce::Label::textColourId, Palette::textDim);
    calibrationTitleLabel.setText(utf8("校准（改完重建 player，立即生效）"), juce::dontSendNotification);
    calibrationTitleLabel.setFont(juce::Font(14.0f, juce::Font::bold));
    calibrationTrackLabel.setText(utf8("未选歌"), juce::dontSendNotification);
    calibrationTrackLabel.setFont(juce::Font(12.0f));
    calibrationTrackLabel.setColour(juce::Label::textColourId, Palette::textDim);
    firstBeatOffsetLabel.setText(utf8("首拍偏移（秒）"), juce::dontSendNotification);
    setUpSlider(firstBeatOffsetSlider, calibrationRanges::firstBeatOffset, 0.0);
    bpmScaleLabel.setText(utf8("BPM 比例"), juce::dontSendNotification);
    setUpSlider(bpmScaleSlider, calibrationRanges::bpmScale, 1.0);
    nudgeLabel.setText(utf8("Nudge（毫秒）"), juce::dontSendNotification);
    setUpSlider(nudgeSlider, calibrationRanges::nudge, 0.0);
    downbeatLabel.setText(utf8("下拍点（拍）"), juce::dontSendNotification);
    setUpSlider(downbeatSlider, calibrationRanges::downbeat, 0.0);
    // Each slider takes its label's text as its accessible title.
    firstBeatOffsetSlider.setTitle(firstBeatOffsetLabel.getText());
    bpmScaleSlider.setTitle(bpmScaleLabel.getText());
    nudgeSlider.setTitle(nudgeLabel.getText());
    downbeatSlider.setTitle(downbeatLabel.getText());
    calibrationWarningLabel.setFont(juce::Font(12.0f));
    calibrationWarningLabel.setColour(juce::Label::textColourId, Palette::warn);
    calibrationWarningLabel.setJustificationType(juce::Justification::topLeft);
    // Nothing to calibrate until a track is chosen.
    applyCalibrationButton.setEnabled(false);

    for (juce::Component* c : std::initializer_list<juce::Component*>{
             &titleLabel, &transitionLabel, &transitionBox, &noteLabel, &autoDJToggle, &pitchLockToggle,
             &calibrationTitleLabel, &calibrationTrackLabel, &firstBeatOffsetLabel, &firstBeatOffsetSlider,
             &bpmScaleLabel, &bpmScaleSlider, &nudgeLabel, &nudgeSlider, &downbeatLabel, &downbeatSlider,
             &applyCalibrationButton, &calibrationWarningLabel})
        addAndMakeVisible(c);
    for (juce::Component* c : std::initializer_list<juce::Component*>{
             &transitionBox, &autoDJToggle, &pitchLockToggle, &applyCalibrationButton})
        c->setHasFocusOutline(true);

    // Each mix control reports the whole MixSettings, not only the field that changed.
    transitionBox.onChange = [this] { reportMixSettings(); };
    autoDJToggle.onClick = [this] { reportMixSettings(); };
    pitchLockToggle.onClick = [this] { reportMixSettings(); };
    applyCalibrationButton.onClick = [this] { applyPressed(); };
    // Slider moves only refresh the warning; nothing is applied until the button is pressed.
    for (juce::Slider* s : {&firstBeatOffsetSlider, &bpmScaleSlider, &nudgeSlider, &downbeatSlider})
        s->onValueChange = [this] { updateWarning(); };
}

void SettingsComponent::setMixSettings(const MixSettings& settings)
{
    // An unknown transition name leaves the combo box on its current choice, while both toggles
    // are still set.
    const int index = transitionNames().indexOf(utf8(settings.transitionType));
    if (index >= 0)
        transitionBox.setSelectedId(index + 1, juce::dontSendNotification);
    autoDJToggle.setToggleState(settings.autoDJ, juce::dontSendNotification);
    pitchLockToggle.setToggleState(settings.pitchLock, juce::dontSendNotification);
}

MixSettings SettingsComponent::getMixSettings() const
{
    MixSettings settings; // "structure", off, on, 6, 6
    settings.autoDJ = false;
    settings.pitchLock = true;
    const int id = transitionBox.getSelectedId();
    // Without a valid selection (id 0), transitionType keeps the MixSettings default.
    if (id >= 1 && id <= 9)
        settings.transitionType = transitionNames()[id - 1].toStdString();
    settings.autoDJ = autoDJToggle.getToggleState();
    settings.pitchLock = pitchLockToggle.getToggleState();
    // preBeats and postBeats are fixed at 6; no control on this panel sets them.
    settings.preBeats = 6;
    settings.postBeats = 6;
    return settings;
}

void SettingsComponent::reportMixSettings()
{
    if (onMixSettingsChanged)
        onMixSettingsChanged(getMixSettings());
}

void SettingsComponent::setCalibrationTrack(int track, const TrackRecord* record)
{
    calibrationTrack = track;
    // With no record the sliders keep the values they showed; only the label, the refusal and the
    // button change.
    if (record == nullptr)
    {
        calibrationTrackLabel.setText(utf8("未选歌（点队列里的一首歌）"), juce::dontSendNotification);
        calibrationTrackLabel.setTooltip({});
        refusal = {};
        applyCalibrationButton.setEnabled(false);
        applyCalibrationButton.setTooltip({});
        updateWarning();
        return;
    }

    // The title alone on its line: a long one is cut, never the reason, which the warning line shows.
    refusal = calibrationRefusal(*record);
    const juce::String label = utf8("正在校准：") + utf8(record->title);
    calibrationTrackLabel.setText(label, juce::dontSendNotification);
    calibrationTrackLabel.setTooltip(label);

    // Each slider shows its stored value, with the int downbeat widened to double.
    const CalibrationValues stored = storedCalibration(*record);
    showStoredValue(firstBeatOffsetSlider, calibrationRanges::firstBeatOffset, stored.firstBeatOffsetSec);
    showStoredValue(bpmScaleSlider, calibrationRanges::bpmScale, stored.bpmScale);
    showStoredValue(nudgeSlider, calibrationRanges::nudge, stored.nudgeMs);
    showStoredValue(downbeatSlider, calibrationRanges::downbeat, static_cast<double>(stored.downbeatBeat));
    // The button is enabled only when calibrationRefusal returned an empty text; the tooltip then
    // is empty too, and otherwise it carries the reason.
    applyCalibrationButton.setEnabled(refusal.isEmpty());
    applyCalibrationButton.setTooltip(refusal);
    updateWarning();
}

CalibrationValues SettingsComponent::getCalibrationValues() const
{
    CalibrationValues v;
    v.firstBeatOffsetSec = firstBeatOffsetSlider.getValue();
    v.bpmScale = bpmScaleSlider.getValue();
    v.nudgeMs = nudgeSlider.getValue();
    // For example, 2.9 becomes 2, -2.9 becomes -2, and NaN or infinity becomes 0.
    const double downbeat = downbeatSlider.getValue();
    // Truncation toward zero, kept within int so that a huge stored value cannot overflow the cast.
    v.downbeatBeat = std::isfinite(downbeat) ? static_cast<int>(juce::jlimit(-1.0e9, 1.0e9, downbeat)) : 0;
    return v;
}

void SettingsComponent::updateWarning()
{
    // With no chosen track (calibrationTrack negative) there is nothing to check, and the problem
    // text is empty.
    const juce::String problem =
        calibrationTrack >= 0 ? checkCalibration(getCalibrationValues()) : juce::String();
    // A track that cannot be calibrated at all says so; the values' ranges matter only after that.
    if (refusal.isNotEmpty())
        calibrationWarningLabel.setText(utf8("（") + refusal + utf8("）"), juce::dontSendNotification);
    else
        calibrationWarningLabel.setText(problem.isEmpty()
                                            ? juce::String()
                                            : utf8("存储的校准值 ") + problem + utf8("：调回范围内才能应用"),
                                        juce::dontSendNotification);
    // Once a value is back inside its range the slider keeps to the normal range again.
    if (problem.isEmpty())
    {
        // All four ranges go back together, and only when every value passes checkCalibration;
        // while any value fails, a widened slider stays widened.
        resetRange(firstBeatOffsetSlider, calibrationRanges::firstBeatOffset);
        resetRange(bpmScaleSlider, calibrationRanges::bpmScale);
        resetRange(nudgeSlider, calibrationRanges::nudge);
        resetRange(downbeatSlider, calibrationRanges::downbeat);
    }
}

void SettingsComponent::applyPressed()
{
    if (calibrationTrack < 0 || !onApplyCalibration)
        return;
    // Reads the current slider values, with the downbeat truncated as in getCalibrationValues, and
    // passes them along with the track index.
    const CalibrationValues v = getCalibrationValues();
    onApplyCalibration(calibrationTrack, v.firstBeatOffsetSec, v.bpmScale, v.nudgeMs, v.downbeatBeat);
}

void SettingsComponent::resized()
{
    // Top to bottom inside an 8 px margin: title 22, transition row 26 with a 100 px label, note
    // 30 for its two lines, toggles 24 each, calibration title and track line, four 26 px slider
    // rows with 110 px labels, the 170 px apply button and the 32 px warning.
    auto area = getLocalBounds().reduced(8);
    titleLabel.setBounds(area.removeFromTop(22));
    area.removeFromTop(4);
    auto row = area.removeFromTop(26);
    transitionLabel.setBounds(row.removeFromLeft(100));
    transitionBox.setBounds(row);
    noteLabel.setBounds(area.removeFromTop(30));
    area.removeFromTop(4);
    autoDJToggle.setBounds(area.removeFromTop(24));
    pitchLockToggle.setBounds(area.removeFromTop(24));
    area.removeFromTop(8);
    calibrationTitleLabel.setBounds(area.removeFromTop(22));
    calibrationTrackLabel.setBounds(area.removeFromTop(18));
    const std::pair<juce::Label*, juce::Slider*> rows[] = {{&firstBeatOffsetLabel, &firstBeatOffsetSlider},
                                                           {&bpmScaleLabel, &bpmScaleSlider},
                                                           {&nudgeLabel, &nudgeSlider},
                                                           {&downbeatLabel, &downbeatSlider}};
    for (const auto& [label, slider] : rows)
    {
        auto r = area.removeFromTop(26);
        label->setBounds(r.removeFromLeft(110));
        slider->setBounds(r);
    }
    area.removeFromTop(6);
    applyCalibrationButton.setBounds(area.removeFromTop(28).removeFromLeft(170));
    area.removeFromTop(4);
    calibrationWarningLabel.setBounds(area.removeFromTop(32));
}
} // namespace tovanel
