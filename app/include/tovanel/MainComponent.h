#pragma once

#include "tovanel/AccountComponent.h"
#include "tovanel/Calibration.h"
#include "tovanel/DeckComponent.h"
#include "tovanel/EngineAdapter.h"
#include "tovanel/MixSettings.h"
#include "tovanel/PluginHost.h"
#include "tovanel/PluginPanel.h"
#include "tovanel/QueueComponent.h"
#include "tovanel/ScrollingPage.h"
#include "tovanel/SettingsComponent.h"
#include "tovanel/SyncClient.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tovanel
{
/** The content of the main window: creates, owns and wires every service and page for the life of
    the window — the format manager and thumbnail cache, the EngineAdapter, the audio device with its
    source player and resampler, the transport buttons, the decks, the queue, the three pages and the
    status and info lines — and drives the display, the device watch and the smoke mode from one
    500 ms timer. Message thread only.

    The engine always runs at 44,100 Hz: a device at another rate (more than 1 Hz away) plays through
    the resampler. A device that is lost while playing stops playback; while no device is open the
    default device is tried again about every 2 s, and one that returns only restores the route. */
class MainComponent : public juce::Component, private juce::Timer, private juce::ChangeListener
{
  public:
    MainComponent(juce::ApplicationProperties& settings, const juce::String& smokeDir, int smokeSeconds);
    ~MainComponent() override;

    void resized() override;

    //==============================================================================================
    // Operations (message thread). Public so the pages' callbacks and the tests reach them.

    /** The resampler's ratio (input per output sample) for a device at this rate: 44,100 / rate when
        the rate is more than 1 Hz away from 44,100, else 0: the adapter plays directly. */
    static double resamplingRatioFor(double deviceRate);
    void updateAudioRoute();
    void loadMixSettings();
    void saveMixSettings();
    /** Takes the settings page's mix settings, stores them and marks the settings changed. */
    void applyMixSettings(const MixSettings& settings);
    void togglePlay();
    void onSkipClicked();
    void onMixNowClicked();
    void updateStatus();
    void refreshDecks();
    /** 0 settings, 1 account, 2 effects. */
    void showPanel(int page);
    /** Imports the embedded seed library from the music folder, else ~/workspace/user/files. The
        files are decoded in the background; the library is saved, the engine rebuilt and the
        message shown once they are in, and then `finished` (when given) is called. */
    void importSeed(std::function<void()> finished = {});
    void smokeTick();
    /** Playback is on, or a play waits for its tracks to be decoded: the play button reads "暂停"
        and pressing it cancels. */
    bool isPlaybackActive() const;

    /** Shows a message on the status line and keeps the timer from replacing it for a few seconds. */
    void showMessage(const juce::String& text);

    //==============================================================================================
    // Cloud sync (message thread; defined in MainComponentSync.cpp).

    /** The service address used while the settings file names none ("sync/baseUrl"). */
    static const char* const defaultSyncBaseUrl;

    /** Writes the four login keys of a successful login; the cloud timestamps start from 0 when the
        login is another account's than theirs. */
    void storeLogin(const SyncResult& result);
    /** The common end of both logins: stores it, shows it and runs the first sync. */
    void onLoginResult(const SyncResult& result);
    /** Pulls the library and the settings after a login. */
    void firstSyncAfterLogin();
    /** Pulls both sides, takes over what is newer, then pushes both. */
    void syncNow();
    /** Pushes the local library (one push at a time; a second waits for the first). */
    void pushLibraryNow();
    /** Pushes the local mix settings (one push at a time). */
    void pushSettingsNow();
    /** Drops a login the service no longer accepts: only "sync/token" goes. */
    void onTokenExpired();
    /** Shows a failed sync step on the sync line and the info line. */
    void reportSyncFailure(const juce::String& what);
    /** The cloud settings JSON of the current mix settings. */
    juce::String settingsToJson() const;
    /** Takes over the cloud's mix settings, value by value, where each is one this program knows. */
    void applyCloudSettings(const juce::var& settings);
    /** Reads a pulled cloud library into records known only from the cloud. */
    std::vector<TrackRecord> parseCloudLibrary(const juce::String& text, juce::int64& updatedAt) const;
    /** Merges pulled records into the library, saves it and rebuilds (or marks a rebuild while
        playing); false when the library could not be saved. */
    bool applyCloudLibrary(const std::vector<TrackRecord>& records);
    /** The timer's step, while a login is held: first the cloud library pull that library pushes
        wait for, when one is owed and its retry time has come; then the library, then the settings,
        once a change is more than a second old and no push of that kind is on its way or waiting out
        a retry delay. */
    void pushPendingChanges(juce::Time now);
    /** A change of the library or the mix settings that the cloud should get. The mark is kept in
        the settings file ("sync/pendingLibrary", "sync/pendingSettings") until a push of it is
        answered, so a change the cloud has not got goes up in the next run too. */
    void markLibraryChanged();
    void markSettingsChanged();
    /** Seconds before a failed push is tried again, after this many failures in a row. */
    static double retryDelaySeconds(int failures);

    //==============================================================================================
    // What the pages report (message thread; MainComponentPages.cpp).

    /** Opens the dialog "选择音频文件" (several files) and imports what the user picks. */
    void onAddFiles();
    /** Imports these files in order, decoding them in the background; once they are in, saves,
        refreshes and rebuilds (or marks a rebuild while playing) when at least one came in, then
        calls `finished` (when given) with how many came in. An empty list does nothing (`finished`
        gets 0 at once). */
    void importFiles(const juce::Array<juce::File>& files, std::function<void(int)> finished = {});
    /** The queue row the user chose (-1: none) becomes the track to calibrate. */
    void selectTrack(int row);
    /** Applies the page's calibration to the chosen track, found again by its identity; checked values
        only, and a failure is shown when the track is gone or cannot be calibrated. */
    void applyCalibration(int track, double firstBeatOffsetSec, double bpmScale, double nudgeMs,
                          int downbeatBeat);
    /** After the list changed: the queue and the settings page follow the chosen track to its row. */
    void followCalibrationTrack();

    //==============================================================================================
    // What the tests look at.

    SyncClient& getSyncClient() noexcept { return *syncClient; }
    AccountComponent& getAccountPanel() noexcept { return accountPanel; }
    juce::int64 getLibUpdatedAt() const noexcept { return libUpdatedAt; }
    juce::int64 getSetUpdatedAt() const noexcept { return setUpdatedAt; }
    bool isLibraryDirty() const noexcept { return libraryDirty; }
    bool isSettingsDirty() const noexcept { return settingsDirty; }
    /** Requests of the cloud sync sent and not answered yet. */
    int getSyncRequestsOutstanding() const noexcept { return syncRequestsOutstanding; }
    /** Failed pushes in a row (library or settings) and the time before which none is retried. */
    int getPushFailures(bool library) const noexcept
    {
        return (library ? libraryPush : settingsPush).failures;
    }
    juce::Time getPushRetryAt(bool library) const noexcept
    {
        return (library ? libraryPush : settingsPush).retryAt;
    }
    /** Failed tries in a row of the library pull that library pushes wait for, and the time before
        which it is not tried again. */
    int getLibraryPullFailures() const noexcept { return libraryPull.failures; }
    juce::Time getLibraryPullRetryAt() const noexcept { return libraryPull.retryAt; }

    EngineAdapter& getEngineAdapter() noexcept { return *engineAdapter; }
    PluginHost& getPluginHost() noexcept { return *pluginHost; }
    juce::AudioDeviceManager& getDeviceManager() noexcept { return deviceManager; }
    juce::String getStatusText() const { return statusLabel.getText(); }
    juce::String getInfoText() const { return infoLabel.getText(); }
    juce::String getPlayButtonText() const { return playButton.getButtonText(); }
    DeckComponent& getCurrentDeck() noexcept { return currentDeck; }
    DeckComponent& getNextDeck() noexcept { return nextDeck; }
    QueueComponent& getQueuePanel() noexcept { return queuePanel; }
    SettingsComponent& getSettingsPanel() noexcept { return settingsPanel; }
    PluginPanel& getPluginPanel() noexcept { return pluginPanel; }
    /** The source the source player plays: the adapter itself or the resampler. */
    juce::AudioSource* getRoutedSource() const noexcept { return routedSource; }
    double getResamplingRatio() const noexcept { return routedRatio; }
    bool isResampling() const noexcept { return routedSource != nullptr && routedSource == resampler.get(); }
    /** The device is there, open and running. */
    bool isAudioDeviceRunning() const;
    /** The start-up rebuild (decoding the library) has run. */
    bool isStartupComplete() const noexcept { return !startupRebuildPending; }
    /** Timer ticks so far; the tests step the timer by hand through tick(). */
    void tick() { timerCallback(); }

  private:
    void timerCallback() override;
    void changeListenerCallback(juce::ChangeBroadcaster*) override;

    void openDefaultOutput(bool rescan);
    void watchAudioDevice();
    void onAudioDeviceLost();
    void finishStartUp();
    void loadLibraryAtStart();
    void setPlayButtonFromState();

    // Cloud sync (MainComponentSync.cpp).
    struct PushState
    {
        bool inFlight = false; // a push of this kind is on its way
        int failures = 0;      // failed pushes in a row that are worth retrying
        juce::Time retryAt;    // no retry before this
    };
    void startCloudSync();
    void wireAccountPage();
    void logoutNow();
    // What a logout and an expired login share: requests of the ended login are dropped when they
    // are answered, and nothing waits for a pull any more.
    void endLoginSync();
    // Pull one side under the current login; an answer to an earlier login is dropped, a failure is
    // handled here, and onPulled gets what came. `owed`: the pull that library pushes wait for.
    void pullCloudLibrary(std::function<void(const std::vector<TrackRecord>&, juce::int64)> onPulled,
                          bool owed = false);
    // The library pull that library pushes wait for (after a login, or for a change kept from the
    // last run); retried by the timer step with the pushes' back-off while it fails.
    void pullLibraryBeforePushes();
    void pullCloudSettings(std::function<void(const juce::var& settings, juce::int64 updatedAt)> onPulled);
    // applyCloudLibrary, then the cloud library's time is recorded; false when the save failed.
    bool takeCloudLibrary(const std::vector<TrackRecord>& records, juce::int64 cloudUpdatedAt);
    // Applies and records the cloud's settings when they are newer and nothing here waits to go up.
    bool takeNewerCloudSettings(const juce::var& cloud, juce::int64 cloudUpdatedAt);
    void onPushAnswered(bool library, int generation, const SyncResult& result);
    // Writes the change mark of one kind to the settings file as the flag in memory says.
    void storePendingMark(bool library);
    void noteSyncSucceeded();
    void setLibUpdatedAt(juce::int64 value);
    void setSetUpdatedAt(juce::int64 value);
    juce::File libraryFileInUse() const;
    // Wraps a result handler so that the outstanding requests are counted.
    SyncCallback counted(SyncCallback handler);
    juce::String seedText() const;
    // The steps after the background forms of the imports, on the message thread.
    void filesImported(int imported, const juce::String& lastError);
    void importSeedFrom(int folderIndex, const juce::String& text, std::function<void()> finished);
    void seedImported(int imported, const juce::File& folder);
    void smokeImported(int imported);

    // Members in the order the Part of the design lists them: built in this order, torn down in
    // reverse (the device and its player go before the plug-in host and the adapter).
    juce::ApplicationProperties& appProperties;
    juce::PropertiesFile* userSettings = nullptr;
    juce::AudioFormatManager audioFormatManager;
    juce::AudioThumbnailCache thumbnailCache{10};
    std::unique_ptr<EngineAdapter> engineAdapter;
    std::unique_ptr<PluginHost> pluginHost;
    juce::AudioDeviceManager deviceManager;
    juce::AudioSourcePlayer sourcePlayer;
    std::unique_ptr<juce::ResamplingAudioSource> resampler;
    std::unique_ptr<SyncClient> syncClient;
    std::int64_t libUpdatedAt = 0, setUpdatedAt = 0;
    bool libraryDirty = false, settingsDirty = false;
    juce::Time libraryChangedAt, settingsChangedAt;
    bool rebuildPending = false;

    juce::Label appTitleLabel;
    juce::TextButton playButton, skipButton, mixNowButton, mixSettingsButton, accountButton, effectsButton;
    juce::Label statusLabel;
    juce::Label infoLabel;
    DeckComponent currentDeck;
    DeckComponent nextDeck;
    QueueComponent queuePanel;
    SettingsComponent settingsPanel;
    AccountComponent accountPanel;
    PluginPanel pluginPanel;
    // The settings and effects pages in views of their own: a short window scrolls them (the account
    // page scrolls its own form).
    ScrollingPage settingsView{settingsPanel, SettingsComponent::layoutHeight};
    ScrollingPage effectsView{pluginPanel, PluginPanel::minimumHeight};

    juce::String smokeDir;
    int smokeSeconds = 0;
    int smokeTicks = 0;
    bool smokeStarted = false;
    juce::String lastCurrentTitle, lastNextTitle;

    // State of this implementation beyond the Part's members.
    bool startupRebuildPending = true; // the library is decoded after the window shows
    /** Runs the start-up rebuild once, shortly after the window shows; a member, so a call still
        pending when the window goes dies with it. */
    struct StartUpTimer : juce::Timer
    {
        std::function<void()> onFire;
        void timerCallback() override
        {
            stopTimer();
            if (onFire)
                onFire();
        }
    };
    StartUpTimer startUpTimer;
    bool callbackAttached = false; // the source player is the device's callback
    juce::AudioSource* routedSource = nullptr;
    double routedRatio = 1.0;
    bool deviceWasRunning = false;     // for noticing a device that stopped without a change message
    int deviceRetryTicks = 0;          // ticks since the last attempt to open a device
    juce::uint32 messageHoldUntil = 0; // millisecond counter until which a message stays up
    bool libraryWriteBlocked = false;  // the library file could not be read nor moved aside
    bool smokeDone = false;            // "[smoke] done, quitting" was printed
    bool smokeImporting = false;       // the smoke step's seed import is still decoding
    // Cloud sync beyond the Part's members.
    int loginGeneration = 0;          // grows with every login, logout and expiry; tags each request
    bool libraryPullNeeded = false;   // the cloud library is to be seen before a push: hold pushes
    bool libraryPullTakesAll = false; // it is a login's first: cloud tracks come in whatever their time
    PushState libraryPull;            // that pull: on its way, failures in a row, next try
    bool settingsPullPending = false; // the first settings pull of a login is not answered yet
    PushState libraryPush, settingsPush;
    int syncRequestsOutstanding = 0;
    TrackIdentity calibrationIdentity; // the track the settings page calibrates, wherever its row is
    juce::TooltipWindow tooltipWindow{this, 600};

    void wirePages();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainComponent)
};
} // namespace tovanel
