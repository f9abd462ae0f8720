// The main component with its real pages, driven by simulated events, without a window.
#include "tovanel/AppSettings.h"
#include "tovanel/MainComponent.h"
#include "tovanel/MainLayout.h"
#include "tovanel/Utf8Text.h"

#include "../../playback/tests/EngineAdapterProbe.h"
#include "support/AppTestSupport.h"
#include "support/PageTestSupport.h"

#include "TestAudioFiles.h"

#include <gtest/gtest.h>

namespace tovanel
{
namespace
{
using apptest::drainMessages;
using apptest::pressKey;

// Where a page sits in the main component (it may sit in a scrolling view).
juce::Rectangle<int> boundsInMain(juce::Component& page)
{
    // Empty bounds when the page is not inside a MainComponent; otherwise the page's area is
    // converted through any viewport in between.
    auto* main = page.findParentComponentOfClass<MainComponent>();
    return main == nullptr ? juce::Rectangle<int>() : main->getLocalArea(&page, page.getLocalBounds());
}

class MainComponentPages : public testing::Test
{
  protected:
    void SetUp() override
    {
        settings.setStorageParameters(AppSettings::options());
        main = std::make_unique<MainComponent>(settings, juce::String(), 0);
        // A fixed 1100 × 780 size gives the layout the bounds the tests compare against.
        main->setSize(1100, 780);
    }
    void TearDown() override { main.reset(); }

    // Short WAV files in the scratch home, imported through the page's own path.
    juce::Array<juce::File> writeTracks(const juce::StringArray& names, int frames = 44100)
    {
        juce::Array<juce::File> files;
        for (const juce::String& name : names)
        {
            const juce::File file = home.folder().getChildFile(name + ".wav");
            juce::String error;
            // A stereo 44.1 kHz reference signal, frames long: one second by default.
            EXPECT_TRUE(testsupport::writeAudioFile(file, testsupport::makeReference(2, 44100.0, frames), 2,
                                                    44100, error))
                << error;
            files.add(file);
        }
        return files;
    }

    // Imports through the page's own path and waits (running the message loop) until the files are
    // in; answers how many came in.
    int importAndWait(const juce::Array<juce::File>& files)
    {
        // -1 marks a callback that has not run yet; the count arrives later through the message
        // loop.
        int imported = -1;
        main->importFiles(files, [&imported](int n) { imported = n; });
        EXPECT_TRUE(apptest::pumpMessagesUntil([&] { return imported >= 0; }, 60000));
        return imported;
    }

    // A new main component over a saved library of these tracks, none of them decoded yet.
    void reopenWithUndecodedLibrary(const juce::StringArray& names, int frames)
    {
        ASSERT_EQ(importAndWait(writeTracks(names, frames)), names.size());
        // Destroying the component saves the library, so the new component loads the records from
        // the file without decoding their audio.
        main.reset(); // saves the library
        main = std::make_unique<MainComponent>(settings, juce::String(), 0);
        main->setSize(1100, 780);
        // Held while the records are read, as the adapter's other threads may change the list.
        const auto lock = adapter().lockTracks();
        ASSERT_EQ(adapter().tracks.size(), static_cast<std::size_t>(names.size()));
        for (const TrackRecord& r : adapter().tracks)
            ASSERT_TRUE(r.samples.empty());
    }

    // Gives every record a tempo (imported files arrive with none) so that they can be calibrated.
    void giveTempos()
    {
        const auto lock = adapter().lockTracks();
        // 120 BPM is enough to get past the refusal of tracks without a tempo.
        for (TrackRecord& r : adapter().tracks)
            r.bpm = 120.0;
    }

    EngineAdapter& adapter() { return main->getEngineAdapter(); }

    int rowOf(const juce::String& title)
    {
        const auto lock = adapter().lockTracks();
        // Searches under the track lock; answers -1 when no title matches.
        for (std::size_t i = 0; i < adapter().tracks.size(); ++i)
            if (utf8(adapter().tracks[i].title) == title)
                return static_cast<int>(i);
        return -1;
    }

    sarvel::Calibration calibrationOf(const juce::String& title)
    {
        const auto lock = adapter().lockTracks();
        for (const TrackRecord& r : adapter().tracks)
            if (utf8(r.title) == title)
                return r.analysis.calibration;
        // A default calibration when no title matches, so its manual flag reads false.
        return {};
    }

    apptest::ScopedHome home{"pages"};
    juce::ApplicationProperties settings;
    std::unique_ptr<MainComponent> main;
};

TEST_F(MainComponentPages, CalibrationReachesTheChosenTrackAfterTheListWasReordered)
{
    ASSERT_EQ(importAndWait(writeTracks({"one", "two", "three"})), 3);
    giveTempos();
    QueueComponent& queue = main->getQueuePanel();
    SettingsComponent& page = main->getSettingsPanel();
    ASSERT_EQ(queue.getNumRows(), 3);

    queue.selectRow(1); // "two"
    EXPECT_EQ(page.calibrationTrackLabel.getText(), utf8("正在校准：two"));
    // Set without notifications, so nothing reaches the adapter before the apply button is
    // pressed.
    page.bpmScaleSlider.setValue(1.05, juce::dontSendNotification);
    page.nudgeSlider.setValue(-20.0, juce::dontSendNotification);

    // The list is reordered behind the page's back, as the AutoDJ continuation does: "two" moves to the end.
    {
        const auto lock = adapter().lockTracks();
        // Rotating by two turns one, two, three into three, one, two, which puts "two" at row 2.
        std::rotate(adapter().tracks.begin(), adapter().tracks.begin() + 2, adapter().tracks.end());
    }
    ASSERT_EQ(rowOf("two"), 2);
    // Finds the page's track by its identity and moves both the queue selection and the page to
    // its new row.
    main->followCalibrationTrack();
    EXPECT_EQ(queue.getSelectedRow(), 2);
    EXPECT_EQ(page.getCalibrationTrack(), 2);
    EXPECT_DOUBLE_EQ(page.bpmScaleSlider.getValue(), 1.05); // the user's values stay

    // Return on the apply button applies the calibration to the followed track, not to row 1.
    pressKey(page.applyCalibrationButton, juce::KeyPress(juce::KeyPress::returnKey));
    drainMessages();
    const sarvel::Calibration two = calibrationOf("two");
    EXPECT_TRUE(two.manual);
    EXPECT_DOUBLE_EQ(two.bpm_scale, 1.05);
    EXPECT_DOUBLE_EQ(two.nudge_ms, -20.0);
    EXPECT_FALSE(calibrationOf("one").manual);
    EXPECT_FALSE(calibrationOf("three").manual);
    EXPECT_EQ(main->getStatusText(), utf8("校准已应用并重建 player"));
}

// A calibration whose library save fails says so, as every other library save does; the calibration
// itself is applied. A folder where the file should be stops even root from writing it.
TEST_F(MainComponentPages, CalibrationThatCannotBeSavedSaysSo)
{
    ASSERT_EQ(importAndWait(writeTracks({"one"})), 1);
    giveTempos();
    const juce::File library = EngineAdapter::libraryFile();
    ASSERT_TRUE(library.existsAsFile());
    ASSERT_TRUE(library.deleteFile());
    // A directory at the library's path makes the save fail even for root.
    ASSERT_TRUE(library.createDirectory());

    main->getQueuePanel().selectRow(0);
    // Arguments are row, offset, scale, nudge and downbeat: a 0.1 s offset with everything else
    // neutral.
    main->applyCalibration(0, 0.1, 1.0, 0.0, 0);
    EXPECT_TRUE(calibrationOf("one").manual);
    EXPECT_EQ(main->getStatusText(),
              utf8("校准已应用并重建 player；曲库保存失败：") + library.getFullPathName());
    // Removed so that the save at teardown can write the file.
    ASSERT_TRUE(library.deleteRecursively()); // the component saves again when it goes
}

TEST_F(MainComponentPages, CalibrationOfATrackThatIsGoneIsAFailureNotASuccess)
{
    ASSERT_EQ(importAndWait(writeTracks({"one", "two"})), 2);
    giveTempos();
    main->getQueuePanel().selectRow(0);
    {
        const auto lock = adapter().lockTracks();
        // After this erase, row 0 holds "two", the track that was second.
        adapter().tracks.erase(adapter().tracks.begin());
    }
    // The page's chosen track is gone, so row 0 must not be calibrated in its place.
    main->applyCalibration(0, 0.1, 1.0, 0.0, 0);
    EXPECT_TRUE(main->getStatusText().contains(utf8("校准未应用")));
    EXPECT_FALSE(calibrationOf("two").manual); // row 0 is now another track: untouched
    // The chosen track cannot be found, so following it clears the selection and the page's track.
    main->followCalibrationTrack();
    EXPECT_EQ(main->getQueuePanel().getSelectedRow(), -1);
    EXPECT_EQ(main->getSettingsPanel().calibrationTrackLabel.getText(), utf8("未选歌（点队列里的一首歌）"));
}

TEST_F(MainComponentPages, CalibrationValuesAreCheckedBeforeTheyReachTheAdapter)
{
    ASSERT_EQ(importAndWait(writeTracks({"one"})), 1);
    giveTempos();
    main->getQueuePanel().selectRow(0);
    // One field out of range in each: a scale above 1.1, a NaN offset, a downbeat of 9.
    for (const CalibrationValues& bad :
         {CalibrationValues{0.0, 1.25, 0.0, 0}, CalibrationValues{std::nan(""), 1.0, 0.0, 0},
          CalibrationValues{0.0, 1.0, 0.0, 9}})
    {
        main->applyCalibration(0, bad.firstBeatOffsetSec, bad.bpmScale, bad.nudgeMs, bad.downbeatBeat);
        EXPECT_TRUE(main->getStatusText().contains(utf8("校准未应用")));
        EXPECT_FALSE(calibrationOf("one").manual);
    }
}

TEST_F(MainComponentPages, TrackWithoutTempoIsNotCalibrated)
{
    // No tempos are given here, so the track is refused.
    ASSERT_EQ(importAndWait(writeTracks({"raw"})), 1);
    main->getQueuePanel().selectRow(0);
    EXPECT_FALSE(main->getSettingsPanel().applyCalibrationButton.isEnabled());
    // Called directly, past the disabled button, and still refused.
    main->applyCalibration(0, 0.0, 1.0, 0.0, 0);
    EXPECT_FALSE(calibrationOf("raw").manual);
    EXPECT_TRUE(main->getStatusText().contains(utf8("校准未应用")));
}

// Why a track cannot be calibrated stays whole beside a long title, in the default and in the smallest
// window (scrolled to the calibration), each kept as a PNG for a person to look at.
TEST_F(MainComponentPages, RefusalOfALongTitledTrackStaysReadable)
{
    const apptest::ScopedAppLookAndFeel lookAndFeel;
    // Rebuilt after the look-and-feel is installed, so the new component's controls draw with it.
    main = std::make_unique<MainComponent>(settings, juce::String(), 0); // built with it
    // Imported without a tempo: it cannot be calibrated.
    ASSERT_EQ(importAndWait(writeTracks({"A track whose title runs on well past the width of the page"})), 1);
    main->getQueuePanel().selectRow(0);
    SettingsComponent& page = main->getSettingsPanel();
    EXPECT_FALSE(page.applyCalibrationButton.isEnabled());
    EXPECT_FALSE(page.calibrationTrackLabel.getText().contains(utf8("不能校准")));
    EXPECT_EQ(page.calibrationWarningLabel.getText(), utf8("（没有速度（BPM），不能校准）"));

    for (const auto& [width, height, png] :
         {std::tuple{1100, 780, "settings-refusal-default.png"},
          std::tuple{MainLayout::minimumWidth, MainLayout::minimumHeight, "settings-refusal-smallest.png"}})
    {
        main->setSize(width, height);
        auto* view = page.findParentComponentOfClass<juce::Viewport>();
        ASSERT_NE(view, nullptr);
        // Scrolled as far as the warning line, as the user scrolls to the calibration.
        const auto line = page.calibrationWarningLabel.getBounds();
        // Scrolls the warning line's bottom to the bottom of the view; jmax keeps the position at
        // 0 when the line already fits.
        view->setViewPosition(0, juce::jmax(0, line.getBottom() - view->getHeight()));
        EXPECT_TRUE(view->getViewArea().contains(line)) << width;
        EXPECT_TRUE(view->getViewArea().contains(page.applyCalibrationButton.getBounds())) << width;
        EXPECT_TRUE(apptest::showsWholeText(page.calibrationWarningLabel)) << width;
        // The snapshots are kept as files; the test checks only that each was written.
        EXPECT_TRUE(
            apptest::savePng(main->createComponentSnapshot(main->getLocalBounds()), png).existsAsFile());
    }
}

TEST_F(MainComponentPages, PlayButtonFollowsThePlayingStateAfterACalibration)
{
    // Four-second tracks, so playback is still running when the calibration arrives.
    ASSERT_EQ(importAndWait(writeTracks({"one", "two"}, 44100 * 4)), 2);
    giveTempos();
    main->togglePlay();
    ASSERT_TRUE(adapter().playing.load());
    EXPECT_EQ(main->getPlayButtonText(), utf8("暂停"));
    main->getQueuePanel().selectRow(1);
    main->applyCalibration(1, 0.0, 1.0, 5.0, 0);
    // Applying the calibration rebuilds the player and stops playback, and the button must follow.
    EXPECT_FALSE(adapter().playing.load()); // the rebuild stops playback
    EXPECT_EQ(main->getPlayButtonText(), utf8("播放"));
}

TEST_F(MainComponentPages, DeselectingHandsNoTrackToTheSettingsPage)
{
    ASSERT_EQ(importAndWait(writeTracks({"one"})), 1);
    main->getQueuePanel().selectRow(0);
    // Deselecting in the list box hands the page no track (-1) and the placeholder text.
    main->getQueuePanel().listBox.deselectAllRows();
    EXPECT_EQ(main->getSettingsPanel().getCalibrationTrack(), -1);
    EXPECT_EQ(main->getSettingsPanel().calibrationTrackLabel.getText(), utf8("未选歌（点队列里的一首歌）"));
}

TEST_F(MainComponentPages, ImportGoesOnPastAFileThatFailsAndSavesOnce)
{
    juce::Array<juce::File> files = writeTracks({"a", "c"});
    const juce::File broken = home.folder().getChildFile("b.wav");
    broken.replaceWithText("not audio");
    // The broken file goes between the two good ones, so the import must carry on past it.
    files.insert(1, broken);
    // Two of the three come in, the status names the broken file, and the saved library holds two
    // entries.
    EXPECT_EQ(importAndWait(files), 2);
    EXPECT_EQ(main->getQueuePanel().getNumRows(), 2);
    EXPECT_TRUE(main->getStatusText().contains("b.wav"));
    const juce::var saved = juce::JSON::parse(EngineAdapter::libraryFile());
    ASSERT_TRUE(saved.isArray());
    EXPECT_EQ(saved.size(), 2);
    EXPECT_TRUE(adapter().hasEngine());

    // An empty list, as from a cancelled dialog, still calls back, with 0.
    EXPECT_EQ(importAndWait({}), 0); // a cancelled dialog: nothing
}

TEST_F(MainComponentPages, FilesAddedWhilePlayingWaitForTheNextStart)
{
    // Longer than the ring holds, so that the render thread is still at it.
    ASSERT_EQ(importAndWait(writeTracks({"one", "two"}, 44100 * 12)), 2);
    main->togglePlay();
    ASSERT_TRUE(adapter().playing.load());
    EXPECT_EQ(importAndWait(writeTracks({"three"})), 1);
    EXPECT_TRUE(adapter().playing.load()); // playback goes on
    EXPECT_EQ(main->getQueuePanel().getNumRows(), 3);
    // Pauses so that teardown does not find playback running.
    main->togglePlay();
}

TEST_F(MainComponentPages, ImportReturnsBeforeTheFilesAreDecodedAndFinishesLater)
{
    const juce::Array<juce::File> files = writeTracks({"one", "two", "three"});
    main->tick();
    // The job thread is busy (as with a long decode): the window must not wait for it.
    auto busy = EngineAdapterProbe::holdJobThread(adapter());
    int imported = -1;
    main->importFiles(files, [&imported](int n) { imported = n; });
    // importFiles has returned without calling back: no rows yet and no library file.
    EXPECT_EQ(imported, -1);
    EXPECT_EQ(main->getQueuePanel().getNumRows(), 0);
    EXPECT_FALSE(EngineAdapter::libraryFile().existsAsFile());
    main->tick();

    busy->open();
    // Once the thread is released, the import finishes through the message loop.
    ASSERT_TRUE(apptest::pumpMessagesUntil([&] { return imported >= 0; }, 60000));
    EXPECT_EQ(imported, 3);
    EXPECT_EQ(main->getQueuePanel().getNumRows(), 3);
    const juce::var saved = juce::JSON::parse(EngineAdapter::libraryFile());
    ASSERT_TRUE(saved.isArray());
    EXPECT_EQ(saved.size(), 3);
    EXPECT_TRUE(main->isLibraryDirty());
    EXPECT_TRUE(adapter().hasEngine());
    // The engine's queue holds all three tracks.
    EXPECT_EQ(adapter().queueLength.load(), 3);
}

TEST_F(MainComponentPages, PlayWaitingForDecodingShowsAsPlayingAndStartsByItself)
{
    reopenWithUndecodedLibrary({"one", "two"}, 44100 * 12);
    auto busy = EngineAdapterProbe::holdJobThread(adapter());
    // The records were not decoded yet, so this play waits as preparing rather than playing.
    main->togglePlay(); // the start-up rebuild and the play both wait for the decoding
    EXPECT_FALSE(adapter().playing.load());
    EXPECT_TRUE(adapter().preparing.load());
    // While preparing, the button already offers pause and the status shows that tracks are
    // loading.
    EXPECT_EQ(main->getPlayButtonText(), utf8("暂停"));
    EXPECT_EQ(main->getStatusText(), utf8("正在载入曲目…"));
    main->tick();
    EXPECT_EQ(main->getPlayButtonText(), utf8("暂停"));
    EXPECT_EQ(main->getStatusText(), utf8("正在载入曲目…"));

    busy->open();
    // Playback starts by itself once decoding finishes, without a second press.
    ASSERT_TRUE(apptest::pumpMessagesUntil([&] { return adapter().playing.load(); }, 60000));
    main->tick();
    EXPECT_EQ(main->getPlayButtonText(), utf8("暂停"));
    EXPECT_FALSE(main->getStatusText().contains(utf8("正在载入"))) << main->getStatusText();
    main->togglePlay();
    EXPECT_FALSE(adapter().playing.load());
    EXPECT_EQ(main->getPlayButtonText(), utf8("播放"));
}

TEST_F(MainComponentPages, PauseCancelsAPlayThatWaitsForDecoding)
{
    reopenWithUndecodedLibrary({"one", "two"}, 44100 * 12);
    auto busy = EngineAdapterProbe::holdJobThread(adapter());
    main->togglePlay();
    ASSERT_TRUE(adapter().preparing.load());
    // A second press while preparing cancels the pending start rather than toggling playback on.
    main->togglePlay(); // pause: the pending start is cancelled
    EXPECT_FALSE(adapter().preparing.load());
    EXPECT_EQ(main->getPlayButtonText(), utf8("播放"));

    busy->open();
    // Waits until no background work is left and the engine exists; the extra 200 ms then gives a
    // late start time to show.
    ASSERT_TRUE(apptest::pumpMessagesUntil(
        [&] { return adapter().backgroundWork() == 0 && adapter().hasEngine(); }, 60000));
    apptest::pumpMessages(200);
    main->tick();
    EXPECT_FALSE(adapter().playing.load());
    EXPECT_EQ(main->getPlayButtonText(), utf8("播放"));
    // Nothing was rendered for the cancelled start.
    EXPECT_EQ(adapter().bufferedFrames(), 0);

    // Decoded now: the next play starts at once.
    main->togglePlay();
    EXPECT_TRUE(adapter().playing.load());
    EXPECT_EQ(main->getPlayButtonText(), utf8("暂停"));
    main->togglePlay();
}

TEST_F(MainComponentPages, SettingsPageChangesReachTheAdapterTheRenderThreadAndTheFile)
{
    SettingsComponent& page = main->getSettingsPanel();
    // Selected without notification, then the down key moves the selection to the next item, which
    // sends the change; that item is "echo".
    page.transitionBox.setSelectedId(2, juce::dontSendNotification);
    EXPECT_TRUE(pressKey(page.transitionBox, juce::KeyPress(juce::KeyPress::downKey)));
    drainMessages();
    EXPECT_EQ(adapter().mixSettings.transitionType, "echo");
    pressKey(page.autoDJToggle, juce::KeyPress(juce::KeyPress::returnKey));
    drainMessages();
    EXPECT_TRUE(adapter().mixSettings.autoDJ);
    // The probe reads the value the render thread uses, so the setting has crossed threads.
    EXPECT_TRUE(EngineAdapterProbe::autoDJForRenderThread(adapter()));

    juce::PropertiesFile* file = settings.getUserSettings();
    EXPECT_EQ(file->getValue("mix/transitionType"), "echo");
    EXPECT_EQ(file->getValue("mix/autoDJ"), "1");
    // The beat counts are saved too, with 6 for both, though they were not touched.
    EXPECT_EQ(file->getValue("mix/preBeats"), "6");
    EXPECT_EQ(file->getValue("mix/postBeats"), "6");

    pressKey(page.autoDJToggle, juce::KeyPress(juce::KeyPress::returnKey));
    drainMessages();
    // Turning the toggle off reaches the render thread as well.
    EXPECT_FALSE(EngineAdapterProbe::autoDJForRenderThread(adapter()));
}

TEST_F(MainComponentPages, WaveformClickOfTheCurrentDeckIsShownAndTheNextDeckSaysNothing)
{
    ASSERT_EQ(importAndWait(writeTracks({"one", "two"}, 44100 * 10)), 2);
    main->refreshDecks();
    WaveformComponent& current = main->getCurrentDeck().waveform;
    ASSERT_TRUE(apptest::pumpMessagesUntil([&] { return current.getTotalLength() > 9.9; }, 10000));
    const juce::String before = main->getStatusText();
    // The waveform is drawn inside 4 px margins; 74.6% of the inner width of a 10 s track lands
    // near 7.46 s, which shows as 7.5s with one decimal.
    const float x = 4.0f + static_cast<float>(current.getWidth() - 8) * 0.746f;
    current.mouseDown(apptest::mouseAt(current, x, 20.0f));
    EXPECT_EQ(main->getStatusText(), utf8("波形点按位置 ") + juce::String(current.getMarkerSeconds(), 1) +
                                         utf8("s（仅显示，不跳转：核心没有 seek 接口）"));
    EXPECT_TRUE(main->getStatusText().contains("7.5s"));

    WaveformComponent& next = main->getNextDeck().waveform;
    ASSERT_TRUE(apptest::pumpMessagesUntil([&] { return next.getTotalLength() > 9.9; }, 10000));
    // A known status, so a click that changes nothing can be seen.
    main->showMessage("x");
    next.mouseDown(apptest::mouseAt(next, 40.0f, 20.0f));
    // The next deck still places its marker but leaves the status text alone.
    EXPECT_GE(next.getMarkerSeconds(), 0.0);
    EXPECT_EQ(main->getStatusText(), "x");
}

TEST_F(MainComponentPages, PagesSwitchAndTheLayoutFollowsTheSize)
{
    main->showPanel(2);
    EXPECT_TRUE(main->getPluginPanel().isVisible());
    EXPECT_FALSE(main->getSettingsPanel().isVisible());
    // Showing the page that is already shown keeps it visible.
    main->showPanel(2);
    EXPECT_TRUE(main->getPluginPanel().isVisible());
    main->showPanel(0);
    EXPECT_TRUE(main->getSettingsPanel().isVisible());
    EXPECT_FALSE(main->getAccountPanel().isVisible());
    // At 1100 wide: 6 px outer margins with a 12 px gap between the queue (6 to 599) and the
    // settings page (611 to 1094).
    EXPECT_EQ(main->getQueuePanel().getBounds(), juce::Rectangle<int>(6, 350, 593, 382));
    EXPECT_EQ(boundsInMain(main->getSettingsPanel()), juce::Rectangle<int>(611, 350, 483, 382));
    main->setSize(600, 780);
    EXPECT_EQ(boundsInMain(main->getSettingsPanel()), juce::Rectangle<int>(336, 350, 258, 382));
}

// In the smallest window (pages about 200 px high) the settings and effects pages keep their whole
// layout and scroll: every control of the settings page that takes focus is scrolled into view when
// it gets it, and the effects page keeps room for two chain rows.
TEST_F(MainComponentPages, PagesScrollInTheSmallestWindow)
{
    main->setSize(MainLayout::minimumWidth, MainLayout::minimumHeight);
    // Put on the desktop so that controls can take keyboard focus.
    main->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
    main->setVisible(true);
    ASSERT_NE(main->getPeer(), nullptr) << "needs a display (the test run gives one by Xvfb)";
    main->showPanel(0);

    SettingsComponent& page = main->getSettingsPanel();
    auto* view = page.findParentComponentOfClass<juce::Viewport>();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->getBounds(), MainLayout::compute(main->getLocalBounds()).pages);
    // The view is shorter than the page's full layout height, so the page scrolls instead of
    // shrinking.
    EXPECT_LT(view->getHeight(), SettingsComponent::layoutHeight);
    EXPECT_EQ(page.getHeight(), SettingsComponent::layoutHeight);
    // The last line keeps its full-layout place 8 px above the bottom, so nothing was squeezed.
    EXPECT_EQ(page.calibrationWarningLabel.getBottom(),
              SettingsComponent::layoutHeight - 8); // nothing squeezed
    int focused = 0;
    for (juce::Component* control : {static_cast<juce::Component*>(&page.transitionBox),
                                     static_cast<juce::Component*>(&page.autoDJToggle),
                                     static_cast<juce::Component*>(&page.downbeatSlider),
                                     static_cast<juce::Component*>(&page.pitchLockToggle)})
    {
        ASSERT_GT(control->getHeight(), 0);
        // Each control is given focus, and the view must scroll it fully into sight within 2 s.
        ASSERT_TRUE(apptest::holdKeyboardFocus(
            *control, [&] { return view->getViewArea().contains(control->getBounds()); }, 2000))
            << control->getTitle() << " at " << control->getBounds().toString() << " not within "
            << view->getViewArea().toString();
        ++focused;
    }
    EXPECT_EQ(focused, 4);

    main->showPanel(2);
    PluginPanel& effects = main->getPluginPanel();
    ASSERT_TRUE(effects.isShowing());
    EXPECT_FALSE(page.isShowing());
    EXPECT_EQ(effects.getHeight(), PluginPanel::minimumHeight);
    // Room for at least two chain rows of 30 px each.
    EXPECT_GE(effects.rowsViewport.getHeight(), 2 * 30);
    EXPECT_GT(effects.chainStatusLabel.getHeight(), 0);
    // Taken off the desktop before the fixture destroys the component.
    main->removeFromDesktop();
}
} // namespace
} // namespace tovanel
