/*
 * Exercises the settings page: a transition box with nine kinds, auto-DJ and pitch-lock toggles,
 * and a calibration section with a track label, four sliders, a warning line and an apply button.
 * The fixture records every onMixSettingsChanged report and every onApplyCalibration call, so each
 * test can check what reached the owner. setMixSettings and setCalibrationTrack fill the widgets
 * without reporting, while key presses on the widgets do report. Tests drain the message queue
 * before reading the records, so a report delivered by a posted message is counted too.
 */
#include "tovanel/SettingsComponent.h"
#include "support/AppTestSupport.h"
#include "support/PageTestSupport.h"
#include "tovanel/Utf8Text.h"

#include <gtest/gtest.h>

namespace tovanel
{
namespace
{
using apptest::drainMessages;

// One recorded onApplyCalibration call, with its fields in the callback's argument order.
struct Applied
{
    int track;
    double offset, scale, nudge;
    int downbeat;
};

class SettingsPage : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The Layout test's bounds depend on this size: with an 8-pixel margin on each side, 483
        // leaves a row 467 wide.
        page.setSize(483, 382);
        // Holds every reported settings value, so tests can show that setters add nothing here.
        page.onMixSettingsChanged = [this](const MixSettings& s) { reported.push_back(s); };
        page.onApplyCalibration = [this](int t, double o, double s, double n, int d) {
            applied.push_back({t, o, s, n, d});
        };
    }

    // Builds a record the page accepts for calibration, titled "Song" and with a nonzero BPM, and
    // stores the four given values as its calibration.
    static TrackRecord calibrated(double offset, double scale, double nudge, int downbeat)
    {
        TrackRecord r;
        r.title = "Song";
        r.bpm = 120.0;
        r.measured = true;
        r.analysis.calibration = {false, offset, scale, nudge, downbeat};
        return r;
    }

    SettingsComponent page;
    std::vector<MixSettings> reported;
    std::vector<Applied> applied;
};

TEST_F(SettingsPage, StartsWithStructureBothTogglesOffAndNoTrack)
{
    // Item index 0 and index 7 pin down the order of the list, not just its length.
    EXPECT_EQ(page.transitionBox.getNumItems(), 9);
    EXPECT_EQ(page.transitionBox.getText(), "structure");
    EXPECT_EQ(page.transitionBox.getItemText(0), "beatmatched");
    EXPECT_EQ(page.transitionBox.getItemText(7), "purefade");
    EXPECT_FALSE(page.autoDJToggle.getToggleState());
    EXPECT_FALSE(page.pitchLockToggle.getToggleState());
    // The start-up text differs from the one shown after setCalibrationTrack(-1, nullptr).
    EXPECT_EQ(page.calibrationTrackLabel.getText(), utf8("未选歌"));
    EXPECT_FALSE(page.applyCalibrationButton.isEnabled());
}

TEST_F(SettingsPage, SetterShowsSettingsWithoutReportingAndBeatsAlwaysComeBackAsSix)
{
    MixSettings in;
    in.transitionType = "echo";
    in.autoDJ = true;
    in.pitchLock = false;
    in.preBeats = 8;
    in.postBeats = 2;
    page.setMixSettings(in);
    const MixSettings out = page.getMixSettings();
    EXPECT_EQ(out.transitionType, "echo");
    EXPECT_TRUE(out.autoDJ);
    EXPECT_FALSE(out.pitchLock);
    // The 8 and 2 set above are not kept: the page reports 6 before and after, whatever it was
    // given.
    EXPECT_EQ(out.preBeats, 6);
    EXPECT_EQ(out.postBeats, 6);

    in.transitionType = "Echo"; // another letter case is not one of the nine
    page.setMixSettings(in);
    // A name that matches none of the nine exactly leaves the previous selection, "echo", in
    // place.
    EXPECT_EQ(page.getMixSettings().transitionType, "echo");
    // Draining first means a report posted by either setter call would already be in the record.
    drainMessages();
    EXPECT_TRUE(reported.empty());
}

TEST_F(SettingsPage, KeyboardChangesOfKindAndTogglesReportTheWholeSettings)
{
    // Ids start at 1, so id 2 is the second item, and one Down key moves to the third item,
    // "echo".
    page.transitionBox.setSelectedId(2, juce::dontSendNotification); // lowend
    EXPECT_TRUE(page.transitionBox.keyPressed(juce::KeyPress(juce::KeyPress::downKey)));
    drainMessages();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].transitionType, "echo");
    // A change of kind reports the whole settings, so the untouched toggle comes along as false.
    EXPECT_FALSE(reported[0].autoDJ);

    // Return flips the focused toggle, and that report carries the kind chosen before it.
    EXPECT_TRUE(apptest::pressKey(page.autoDJToggle, juce::KeyPress(juce::KeyPress::returnKey)));
    drainMessages();
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_TRUE(reported[1].autoDJ);
    EXPECT_EQ(reported[1].transitionType, "echo");
    // Reports, like the getter, always carry 6 for both beat counts.
    EXPECT_EQ(reported[1].preBeats, 6);
    EXPECT_EQ(reported[1].postBeats, 6);

    EXPECT_TRUE(apptest::pressKey(page.pitchLockToggle, juce::KeyPress(juce::KeyPress::returnKey)));
    drainMessages();
    ASSERT_EQ(reported.size(), 3u);
    EXPECT_TRUE(reported[2].pitchLock);
}

TEST_F(SettingsPage, NoTrackMeansNothingToApply)
{
    page.setCalibrationTrack(-1, nullptr);
    // An explicit "no track" shows a longer hint than the start-up label.
    EXPECT_EQ(page.calibrationTrackLabel.getText(), utf8("未选歌（点队列里的一首歌）"));
    EXPECT_FALSE(page.applyCalibrationButton.isEnabled());
    // The button is disabled, so the press must not reach onApplyCalibration.
    apptest::pressKey(page.applyCalibrationButton, juce::KeyPress(juce::KeyPress::returnKey));
    drainMessages();
    EXPECT_TRUE(applied.empty());
}

TEST_F(SettingsPage, StoredValuesFillTheSlidersAndApplySendsThem)
{
    const TrackRecord r = calibrated(0.25, 1.02, 12.4, 3);
    page.setCalibrationTrack(4, &r);
    EXPECT_EQ(page.calibrationTrackLabel.getText(), utf8("正在校准：Song"));
    EXPECT_TRUE(page.applyCalibrationButton.isEnabled());
    EXPECT_DOUBLE_EQ(page.firstBeatOffsetSlider.getValue(), 0.25);
    // A tolerance is used because the slider may snap 1.02 to its step and not hand back the exact
    // double.
    EXPECT_NEAR(page.bpmScaleSlider.getValue(), 1.02, 1e-12);
    EXPECT_EQ(page.nudgeSlider.getValue(), 12.0); // the step is 1
    EXPECT_EQ(page.downbeatSlider.getValue(), 3.0);
    // All four stored values lie inside their slider ranges, so there is nothing to warn about.
    EXPECT_TRUE(page.calibrationWarningLabel.getText().isEmpty());

    apptest::pressKey(page.applyCalibrationButton, juce::KeyPress(juce::KeyPress::returnKey));
    drainMessages();
    ASSERT_EQ(applied.size(), 1u);
    // The track index passed to setCalibrationTrack is the one handed back on apply.
    EXPECT_EQ(applied[0].track, 4);
    EXPECT_DOUBLE_EQ(applied[0].offset, 0.25);
    // The nudge goes out as the rounded slider value, 12, and not the stored 12.4.
    EXPECT_EQ(applied[0].nudge, 12.0);
    EXPECT_EQ(applied[0].downbeat, 3);
}

TEST_F(SettingsPage, StoredValueOutsideItsRangeIsShownAsItIsWithAWarning)
{
    // A scale of 1.25 lies above the slider's normal maximum of 1.1.
    const TrackRecord r = calibrated(0.0, 1.25, 0.0, 0);
    page.setCalibrationTrack(0, &r);
    // The slider shows the stored value unclamped, so the user sees what was really stored.
    EXPECT_DOUBLE_EQ(page.bpmScaleSlider.getValue(), 1.25);
    EXPECT_TRUE(page.calibrationWarningLabel.getText().contains(utf8("BPM 比例")));
    // checkCalibration agrees with the page and finds something to report for these values.
    EXPECT_FALSE(checkCalibration(page.getCalibrationValues()).isEmpty());

    // Brought back into range by the user: the warning goes and the slider keeps its normal range.
    page.bpmScaleSlider.setValue(1.05, juce::sendNotificationSync);
    EXPECT_TRUE(page.calibrationWarningLabel.getText().isEmpty());
    // Showing 1.25 did not leave a widened maximum behind once the value came back into range.
    EXPECT_DOUBLE_EQ(page.bpmScaleSlider.getMaximum(), 1.1);

    // The next track's values are in range: no warning, normal ranges.
    const TrackRecord next = calibrated(0.1, 1.0, 0.0, 0);
    page.setCalibrationTrack(1, &next);
    EXPECT_TRUE(page.calibrationWarningLabel.getText().isEmpty());
}

// A slider shows a stored value with its step's decimals, inside its range or outside it.
TEST_F(SettingsPage, StoredValuesShowTheDecimalsOfTheirStep)
{
    // One set of stored values and the text each slider's box should show for it.
    struct Shown
    {
        CalibrationValues stored;
        juce::String offset, scale, nudge, downbeat;
    };
    // The offset and scale show three decimals and the nudge and downbeat none; the second case's
    // scale of 1.25 is out of range and is still shown this way.
    for (const Shown& c : {Shown{{0.25, 1.02, 12.0, 3}, "0.250", "1.020", "12", "3"},
                           Shown{{0.0, 1.25, 0.0, 0}, "0.000", "1.250", "0", "0"},
                           Shown{{-1.5, 0.5, 150.0, 12}, "-1.500", "0.500", "150", "12"},
                           Shown{{0.125, 1.0, -250.0, 0}, "0.125", "1.000", "-250", "0"}})
    {
        const CalibrationValues& v = c.stored;
        const TrackRecord r = calibrated(v.firstBeatOffsetSec, v.bpmScale, v.nudgeMs, v.downbeatBeat);
        page.setCalibrationTrack(0, &r);
        // What the slider's text box shows.
        const auto shown = [](juce::Slider& s)
        {
            // The slider's first Label child is its text box; the fallback string makes a slider
            // without a box fail with a clear value.
            for (juce::Component* child : s.getChildren())
                if (auto* box = dynamic_cast<juce::Label*>(child))
                    return box->getText();
            return juce::String("no text box");
        };
        EXPECT_EQ(shown(page.firstBeatOffsetSlider), c.offset);
        EXPECT_EQ(shown(page.bpmScaleSlider), c.scale);
        EXPECT_EQ(shown(page.nudgeSlider), c.nudge);
        EXPECT_EQ(shown(page.downbeatSlider), c.downbeat);
    }
}

TEST_F(SettingsPage, TracksThatCannotBeCalibratedAreNotOffered)
{
    TrackRecord missing = calibrated(0, 1, 0, 0);
    missing.missing = true;
    page.setCalibrationTrack(0, &missing);
    EXPECT_FALSE(page.applyCalibrationButton.isEnabled());
    // The reason has a line of its own, below the button; the title line names the track only.
    EXPECT_EQ(page.calibrationTrackLabel.getText(), utf8("正在校准：Song"));
    // The reason goes on the warning line and not in the title label.
    EXPECT_EQ(page.calibrationWarningLabel.getText(), utf8("（不在本机，不能校准）"));

    TrackRecord noTempo = calibrated(0, 1, 0, 0);
    noTempo.bpm = 0.0;
    page.setCalibrationTrack(1, &noTempo);
    EXPECT_FALSE(page.applyCalibrationButton.isEnabled());
    // A tooltip on the disabled button also gives the user a reason.
    EXPECT_FALSE(page.applyCalibrationButton.getTooltip().isEmpty());
    EXPECT_EQ(page.calibrationWarningLabel.getText(), utf8("（没有速度（BPM），不能校准）"));
    // It stays while the sliders move: the track cannot be calibrated whatever the values.
    page.bpmScaleSlider.setValue(1.05, juce::sendNotificationSync);
    // Unlike the out-of-range warning, which is recomputed when a slider moves, this reason
    // depends on the track alone.
    EXPECT_EQ(page.calibrationWarningLabel.getText(), utf8("（没有速度（BPM），不能校准）"));

    // A track that can be calibrated, or none, clears the line.
    const TrackRecord fine = calibrated(0, 1, 0, 0);
    page.setCalibrationTrack(2, &fine);
    EXPECT_TRUE(page.calibrationWarningLabel.getText().isEmpty());
    // Going back to the untempoed track shows its reason again, so the next call starts from a
    // non-empty line.
    page.setCalibrationTrack(1, &noTempo);
    page.setCalibrationTrack(-1, nullptr);
    // Choosing no track clears the reason as well.
    EXPECT_TRUE(page.calibrationWarningLabel.getText().isEmpty());
}

TEST_F(SettingsPage, SlidersTakeFocusAndStepByArrowKeysWithoutReporting)
{
    for (juce::Slider* s :
         {&page.firstBeatOffsetSlider, &page.bpmScaleSlider, &page.nudgeSlider, &page.downbeatSlider})
        EXPECT_TRUE(s->getWantsKeyboardFocus());
    // The nudge step is 1, so one Right key moves it from 0 to 1.
    EXPECT_TRUE(page.nudgeSlider.keyPressed(juce::KeyPress(juce::KeyPress::rightKey)));
    EXPECT_EQ(page.nudgeSlider.getValue(), 1.0);
    drainMessages();
    EXPECT_TRUE(applied.empty());
    // Stepping a slider neither applies the calibration nor reports mix settings.
    EXPECT_TRUE(reported.empty());
}

// Positions at the fixture's 483 x 382 size: the 100-wide label puts the box at 108 (8 + 100), and
// the downbeat slider starts 10 pixels further in, at 118.
TEST_F(SettingsPage, Layout)
{
    EXPECT_EQ(page.titleLabel.getBounds(), juce::Rectangle<int>(8, 8, 467, 22));
    EXPECT_EQ(page.transitionLabel.getBounds(), juce::Rectangle<int>(8, 34, 100, 26));
    EXPECT_EQ(page.transitionBox.getBounds(), juce::Rectangle<int>(108, 34, 367, 26));
    EXPECT_EQ(page.autoDJToggle.getBounds(), juce::Rectangle<int>(8, 94, 467, 24));
    EXPECT_EQ(page.calibrationTrackLabel.getBounds(), juce::Rectangle<int>(8, 172, 467, 18));
    EXPECT_EQ(page.downbeatSlider.getBounds(), juce::Rectangle<int>(118, 268, 357, 26));
    EXPECT_EQ(page.applyCalibrationButton.getBounds(), juce::Rectangle<int>(8, 300, 170, 28));
}
} // namespace
} // namespace tovanel
