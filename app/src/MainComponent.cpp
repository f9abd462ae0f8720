#include "tovanel/MainComponent.h"

#include "tovanel/AppSettings.h"
#include "tovanel/AudioDecoding.h"
#include "tovanel/EmbeddedResources.h"
#include "tovanel/JackMessages.h"
#include "tovanel/MainLayout.h"
#include "tovanel/Palette.h"
#include "tovanel/StatusText.h"
#include "tovanel/Utf8Text.h"

#include <cmath>
#include <iostream>
#include <optional>

namespace tovanel
{
namespace
{
juce::String zh(const char* utf8Text)
{
    return juce::String::fromUTF8(utf8Text);
}

// How long a message the user must read stays on the status line before the timer may replace it.
constexpr juce::uint32 messageHoldMs = 4000;
// Delay between the window's construction and the start-up rebuild, so that the window is mapped
// and painted before the library is decoded.
constexpr int startupRebuildDelayMs = 150;
// Ticks (of 500 ms) between two attempts to open an output device while none runs.
constexpr int deviceRetryEveryTicks = 4;

void printSmokeLine(const std::string& line)
{
    std::cout << line << '\n' << std::flush;
}
} // namespace

MainComponent::MainComponent(juce::ApplicationProperties& settings, const juce::String& smokeDirIn,
                             int smokeSecondsIn)
    : appProperties(settings), engineAdapter(std::make_unique<EngineAdapter>(audioFormatManager)),
      pluginHost(std::make_unique<PluginHost>(settings.getUserSettings())),
      currentDeck(zh("正在播放"), audioFormatManager, thumbnailCache),
      nextDeck(zh("下一首"), audioFormatManager, thumbnailCache), queuePanel(*engineAdapter),
      pluginPanel(*pluginHost), smokeDir(smokeDirIn), smokeSeconds(smokeSecondsIn)
{
    // 1-2. The settings file, and every format the program reads (the adapter, built with the
    // members so that the queue page can refer to it, decodes nothing before this).
    userSettings = appProperties.getUserSettings();
    registerAudioFormats(audioFormatManager);

    // 3-5. The plug-in host: the adapter runs the chain in its audio callback; plug-ins whose crash
    // markers survived the previous run are blacklisted before the chain is restored.
    // (The host is built with the members, so that the effects page can refer to it.)
    engineAdapter->pluginHost = pluginHost.get();
    pluginHost->collectCrashedPlugins();
    pluginHost->restoreFromSettings();

    // 6-10. The output device and the route to it.
    resampler = std::make_unique<juce::ResamplingAudioSource>(engineAdapter.get(), false, 2);
    silenceJackMessages();
    openDefaultOutput(false);
    deviceManager.addChangeListener(this);
    updateAudioRoute();
    deviceManager.addAudioCallback(&sourcePlayer);
    callbackAttached = true;
    deviceWasRunning = isAudioDeviceRunning();

    // 11-12. The library and the mix settings. The rebuild that decodes the library (step 13) runs
    // once the window shows (finishStartUp), so a large library never keeps the window away.
    loadLibraryAtStart();
    queuePanel.refreshList();
    loadMixSettings();

    // 14. The sync client, and the last login restored without asking the service.
    startCloudSync();

    // 15-18. The top bar, the status strip, the decks, the queue and the pages.
    appTitleLabel.setText("Tovanel", juce::dontSendNotification);
    appTitleLabel.setFont(juce::Font(20.0f, juce::Font::bold));
    appTitleLabel.setColour(juce::Label::textColourId, Palette::accent);
    addAndMakeVisible(appTitleLabel);

    playButton.setButtonText(zh("播放"));
    skipButton.setButtonText(zh("切歌"));
    mixNowButton.setButtonText(zh("现在混入"));
    mixSettingsButton.setButtonText(zh("混音设置"));
    accountButton.setButtonText(zh("帐号"));
    effectsButton.setButtonText(zh("效果"));
    playButton.onClick = [this] { togglePlay(); };
    skipButton.onClick = [this] { onSkipClicked(); };
    mixNowButton.onClick = [this] { onMixNowClicked(); };
    mixSettingsButton.onClick = [this] { showPanel(0); };
    accountButton.onClick = [this] { showPanel(1); };
    effectsButton.onClick = [this] { showPanel(2); };
    for (juce::TextButton* b :
         {&playButton, &skipButton, &mixNowButton, &mixSettingsButton, &accountButton, &effectsButton})
        addAndMakeVisible(*b);

    statusLabel.setFont(juce::Font(13.0f));
    infoLabel.setFont(juce::Font(12.0f));
    infoLabel.setColour(juce::Label::textColourId, Palette::textDim);
    addAndMakeVisible(statusLabel);
    addAndMakeVisible(infoLabel);

    for (juce::Component* page : std::initializer_list<juce::Component*>{
             &currentDeck, &nextDeck, &queuePanel, &settingsView, &accountPanel, &effectsView})
        addAndMakeVisible(*page);
    for (juce::Button* b :
         {&playButton, &skipButton, &mixNowButton, &mixSettingsButton, &accountButton, &effectsButton})
        b->setHasFocusOutline(true);

    // 19-20. The effects page saves the host's state on every change and shows the restored chain;
    // the other pages' callbacks.
    pluginPanel.onChainChanged = [this] { pluginHost->saveToSettings(); };
    showPanel(0);
    pluginPanel.refreshFromHost();
    wirePages();

    // 21-23.
    if (deviceManager.getCurrentAudioDevice() != nullptr)
        updateStatus();
    else
        showMessage(zh("无音频输出设备（静默模式：界面与混音照常验证，有设备后自动恢复）"));
    refreshDecks();
    startTimer(500);

    startUpTimer.onFire = [this] { finishStartUp(); };
    startUpTimer.startTimer(startupRebuildDelayMs);
}

MainComponent::~MainComponent()
{
    stopTimer();
    startUpTimer.stopTimer();

    // The device must no longer call into anything before the render thread stops and members go.
    deviceManager.removeAudioCallback(&sourcePlayer);
    callbackAttached = false;
    deviceManager.removeChangeListener(this);
    sourcePlayer.setSource(nullptr);
    routedSource = nullptr;

    engineAdapter->stopRenderThread();

    if (libraryWriteBlocked)
        std::cerr << "Tovanel: library.json could not be read at start and was left untouched\n";
    else if (!engineAdapter->saveLibrary(EngineAdapter::libraryFile()))
        std::cerr << "Tovanel: could not save " << EngineAdapter::libraryFile().getFullPathName() << '\n';

    // An orderly end leaves no crash marker of this run. The plug-in host goes (as a member) before
    // the adapter that refers to it, after the device no longer calls the adapter.
    pluginHost->saveToSettings();
    pluginHost->removeAllCrashMarkers();
}

//==================================================================================================
// Start-up

void MainComponent::loadLibraryAtStart()
{
    const juce::File file = EngineAdapter::libraryFile();
    if (engineAdapter->loadLibrary(file) || !file.existsAsFile())
        return;

    // A library that exists but cannot be read would be overwritten by the next save and lost: move
    // it aside, keeping it for the user, and start from an empty list.
    const juce::String stamp = juce::Time::getCurrentTime().formatted("%Y%m%d-%H%M%S");
    const juce::File aside =
        file.getSiblingFile("library.unreadable-" + stamp + ".json").getNonexistentSibling(false);
    if (file.moveFileTo(aside))
    {
        engineAdapter->loadLibrary(file); // nothing there now: an empty library saved to its place
        infoLabel.setText(zh("曲库文件 library.json 无法读取，已移到 ") + aside.getFileName(),
                          juce::dontSendNotification);
    }
    else
    {
        libraryWriteBlocked = true;
        infoLabel.setText(zh("曲库文件 library.json 无法读取，也无法移开：本次不会写入曲库"),
                          juce::dontSendNotification);
    }
}

void MainComponent::finishStartUp()
{
    if (!startupRebuildPending)
        return;
    startupRebuildPending = false;
    engineAdapter->stopAndRebuild();
    queuePanel.refreshList(); // the rebuild marks tracks that cannot be decoded as missing
    updateStatus();
    refreshDecks();
}

//==================================================================================================
// Audio device and route

void MainComponent::openDefaultOutput(bool rescan)
{
    if (rescan)
    {
        deviceManager.closeAudioDevice();
        for (juce::AudioIODeviceType* type : deviceManager.getAvailableDeviceTypes())
            type->scanForDevices();
    }
    deviceManager.initialise(0, 2, nullptr, true);

    // A running JACK server is where the user routes audio: prefer it to ALSA, whose device it may
    // hold anyway.
    for (juce::AudioIODeviceType* type : deviceManager.getAvailableDeviceTypes())
    {
        if (type->getTypeName() == "JACK" && !type->getDeviceNames(false).isEmpty() &&
            deviceManager.getCurrentAudioDeviceType() != "JACK")
        {
            deviceManager.closeAudioDevice();
            deviceManager.setCurrentAudioDeviceType("JACK", false);
        }
    }
}

bool MainComponent::isAudioDeviceRunning() const
{
    juce::AudioIODevice* device = deviceManager.getCurrentAudioDevice();
    return device != nullptr && device->isOpen() && device->isPlaying();
}

double MainComponent::resamplingRatioFor(double deviceRate)
{
    return deviceRate > 0.0 && std::abs(deviceRate - 44100.0) > 1.0 ? 44100.0 / deviceRate : 0.0;
}

void MainComponent::updateAudioRoute()
{
    juce::AudioIODevice* device = deviceManager.getCurrentAudioDevice();
    const double resamplingRatio =
        resamplingRatioFor(device != nullptr ? device->getCurrentSampleRate() : 0.0);
    const bool resample = resamplingRatio > 0.0;
    juce::AudioSource* wanted =
        resample ? static_cast<juce::AudioSource*>(resampler.get()) : engineAdapter.get();
    const double ratio = resample ? resamplingRatio : 1.0;
    if (wanted == routedSource && ratio == routedRatio)
        return;

    // Switching sources prepares the new one and releases the old one; with the device running that
    // would happen while the audio thread is inside the adapter. Take the player off the device for
    // the switch: it is prepared again, at the device's rate, when it is put back.
    const bool reattach = callbackAttached;
    if (reattach)
        deviceManager.removeAudioCallback(&sourcePlayer);
    if (resample)
        resampler->setResamplingRatio(ratio);
    sourcePlayer.setSource(wanted);
    routedSource = wanted;
    routedRatio = ratio;
    if (reattach)
        deviceManager.addAudioCallback(&sourcePlayer);
}

void MainComponent::changeListenerCallback(juce::ChangeBroadcaster*)
{
    if (deviceManager.getCurrentAudioDevice() != nullptr)
        updateAudioRoute();
    watchAudioDevice();
}

void MainComponent::watchAudioDevice()
{
    if (isAudioDeviceRunning())
    {
        deviceRetryTicks = 0;
        if (!deviceWasRunning)
        {
            deviceWasRunning = true;
            updateAudioRoute(); // a device that returns only restores the route
        }
        return;
    }
    // JUCE keeps a device that died (a JACK server that ended) as the current one, closed, and
    // announces nothing: a device that stopped running counts as lost.
    if (deviceWasRunning)
    {
        deviceWasRunning = false;
        onAudioDeviceLost();
    }
}

void MainComponent::onAudioDeviceLost()
{
    if (!isPlaybackActive())
        return;
    engineAdapter->stopRenderThread();
    playButton.setButtonText(zh("播放"));
    showMessage(zh("音频中断，已自动暂停（点播放恢复，不自动抢播）"));
}

//==================================================================================================
// Mix settings

void MainComponent::loadMixSettings()
{
    const MixSettings mix = AppSettings::readMixSettings(*userSettings);
    engineAdapter->setMixSettings(mix);
    settingsPanel.setMixSettings(mix);
}

void MainComponent::saveMixSettings()
{
    AppSettings::writeMixSettings(*userSettings, engineAdapter->mixSettings);
    userSettings->saveIfNeeded();
}

void MainComponent::applyMixSettings(const MixSettings& settings)
{
    engineAdapter->setMixSettings(settings);
    saveMixSettings();
    markSettingsChanged();
}

//==================================================================================================
// Transport

bool MainComponent::isPlaybackActive() const
{
    return engineAdapter->playing.load() || engineAdapter->preparing.load();
}

void MainComponent::setPlayButtonFromState()
{
    playButton.setButtonText(isPlaybackActive() ? zh("暂停") : zh("播放"));
}

void MainComponent::togglePlay()
{
    finishStartUp();
    if (isPlaybackActive())
    {
        // A play still waiting for its tracks is cancelled.
        engineAdapter->stopRenderThread();
    }
    else
    {
        if (rebuildPending)
        {
            engineAdapter->stopAndRebuild();
            rebuildPending = false;
        }
        bool empty = true;
        {
            auto lock = engineAdapter->lockTracks();
            empty = engineAdapter->tracks.empty();
        }
        // An instance still being built in the background counts: the play waits for it.
        if (empty || (!engineAdapter->hasEngine() && !engineAdapter->rebuildPending()))
        {
            showMessage(zh("队列是空的：先点“添加歌曲”或“导入种子”"));
            return;
        }
        engineAdapter->play();
        // Waiting for decoding: the status line says so at once, in place of an earlier message.
        if (engineAdapter->preparing.load())
            messageHoldUntil = 0;
    }
    setPlayButtonFromState();
    updateStatus();
}

void MainComponent::onSkipClicked()
{
    engineAdapter->requestSkip();
}

void MainComponent::onMixNowClicked()
{
    engineAdapter->requestMixNow();
}

//==================================================================================================
// Status, decks and the timer

void MainComponent::showMessage(const juce::String& text)
{
    statusLabel.setText(text, juce::dontSendNotification);
    messageHoldUntil = juce::Time::getMillisecondCounter() + messageHoldMs;
}

void MainComponent::updateStatus()
{
    const bool held = messageHoldUntil != 0 && juce::Time::getMillisecondCounter() < messageHoldUntil;
    if (!held)
        messageHoldUntil = 0;
    if (startupRebuildPending)
    {
        if (!held)
            statusLabel.setText(zh("正在载入曲目…"), juce::dontSendNotification);
        return;
    }
    const EngineStatus status = engineAdapter->pollStatus();
    if (held)
        return;
    if (engineAdapter->preparing.load())
        statusLabel.setText(zh("正在载入曲目…"), juce::dontSendNotification); // a play waits for decoding
    else
        statusLabel.setText(StatusText::statusLine(status, engineAdapter->underruns.load()),
                            juce::dontSendNotification);
}

void MainComponent::refreshDecks()
{
    const EngineStatus status = engineAdapter->pollStatus();
    const juce::String current = textFromUtf8(status.current);
    const juce::String next = textFromUtf8(status.next);
    if (current == lastCurrentTitle && next == lastNextTitle)
        return;
    lastCurrentTitle = current;
    lastNextTitle = next;

    // The decks copy what they show; the copies (without samples) are taken under the lock and handed
    // over outside it, because loading a waveform opens its file.
    std::optional<TrackRecord> c, n;
    {
        auto lock = engineAdapter->lockTracks();
        const std::vector<TrackRecord>& tracks = engineAdapter->tracks;
        const auto [ci, ni] = StatusText::deckRecords(tracks, status.current, status.next);
        if (ci >= 0)
            c = recordWithoutSamples(tracks[static_cast<std::size_t>(ci)]);
        if (ni >= 0)
            n = recordWithoutSamples(tracks[static_cast<std::size_t>(ni)]);
    }
    currentDeck.setTrack(c ? &*c : nullptr);
    nextDeck.setTrack(n ? &*n : nullptr);
    // A new current track can come with a reordered list (AutoDJ): the queue shows it at once.
    queuePanel.refreshList();
    followCalibrationTrack();
}

void MainComponent::timerCallback()
{
    watchAudioDevice();
    if (!isAudioDeviceRunning() && ++deviceRetryTicks >= deviceRetryEveryTicks)
    {
        deviceRetryTicks = 0;
        openDefaultOutput(true);
        watchAudioDevice();
    }

    updateStatus();
    setPlayButtonFromState();
    refreshDecks();
    currentDeck.setProgress(engineAdapter->currentProgress());
    followCalibrationTrack();
    pushPendingChanges(juce::Time::getCurrentTime());
    if (smokeSeconds > 0)
        smokeTick();
}

//==================================================================================================
// Pages

void MainComponent::showPanel(int page)
{
    settingsView.setPageVisible(page == 0);
    accountPanel.setVisible(page == 1);
    effectsView.setPageVisible(page == 2);
}

void MainComponent::resized()
{
    const MainLayout l = MainLayout::compute(getLocalBounds());
    appTitleLabel.setBounds(l.appTitle);
    playButton.setBounds(l.play);
    skipButton.setBounds(l.skip);
    mixNowButton.setBounds(l.mixNow);
    mixSettingsButton.setBounds(l.mixSettings);
    accountButton.setBounds(l.account);
    effectsButton.setBounds(l.effects);
    statusLabel.setBounds(l.status);
    infoLabel.setBounds(l.info);
    currentDeck.setBounds(l.currentDeck);
    nextDeck.setBounds(l.nextDeck);
    queuePanel.setBounds(l.queue);
    settingsView.setBounds(l.pages);
    accountPanel.setBounds(l.pages);
    effectsView.setBounds(l.pages);
}

//==================================================================================================
// Seed and smoke mode

juce::String MainComponent::seedText() const
{
    int size = 0;
    const char* data = findEmbeddedResource("seed_features_json", size);
    return data != nullptr && size > 0 ? textFromUtf8(data, static_cast<std::size_t>(size)) : juce::String();
}

void MainComponent::importSeed(std::function<void()> finished)
{
    finishStartUp();
    importSeedFrom(0, seedText(), std::move(finished));
}

void MainComponent::importSeedFrom(int folderIndex, const juce::String& text, std::function<void()> finished)
{
    const juce::File folders[] = {
        juce::File::getSpecialLocation(juce::File::userMusicDirectory),
        juce::File("~").getChildFile("workspace").getChildFile("user").getChildFile("files"),
    };
    constexpr int folderCount = static_cast<int>(sizeof(folders) / sizeof(folders[0]));
    while (folderIndex < folderCount && !folders[folderIndex].isDirectory())
        ++folderIndex;
    if (folderIndex >= folderCount)
    {
        showMessage(zh("种子导入失败：在音乐文件夹里没找到两首测试歌"));
        if (finished)
            finished();
        return;
    }

    // The files are decoded in the background; the next folder is tried only when this one gave no
    // track.
    const juce::File folder = folders[folderIndex];
    engineAdapter->importSeedFeatures(text, folder,
                                      [safe = juce::Component::SafePointer<MainComponent>(this), folderIndex,
                                       text, folder, finished = std::move(finished)](int n) mutable
                                      {
                                          if (safe == nullptr)
                                              return;
                                          if (n <= 0)
                                          {
                                              safe->importSeedFrom(folderIndex + 1, text,
                                                                   std::move(finished));
                                              return;
                                          }
                                          safe->seedImported(n, folder);
                                          if (finished)
                                              finished();
                                      });
}

void MainComponent::seedImported(int n, const juce::File& folder)
{
    const bool saved = !libraryWriteBlocked && engineAdapter->saveLibrary(EngineAdapter::libraryFile());
    queuePanel.refreshList();
    followCalibrationTrack();
    refreshDecks();
    engineAdapter->stopAndRebuild();
    setPlayButtonFromState();
    markLibraryChanged();

    juce::String message;
    if (n >= 2)
        message << zh("种子已导入：") << n << zh(" 首（126.00/6A、125.00/6A）");
    else
        message << zh("种子只导入了 ") << n << zh(" 首（应为 2 首）：另一首在 ") << folder.getFullPathName()
                << zh(" 里没找到或无法解码");
    if (!saved)
        message << zh("；曲库保存失败：") << EngineAdapter::libraryFile().getFullPathName();
    showMessage(message);
}

void MainComponent::smokeTick()
{
    if (smokeDone)
        return;
    if (!smokeStarted)
    {
        smokeStarted = true;
        finishStartUp();
        const juce::File folder = smokeDir.isNotEmpty() ? juce::File(smokeDir) : juce::File();
        if (!folder.isDirectory())
        {
            smokeImported(0);
            return;
        }
        // The seconds are counted from the start of playback, once the import is in.
        smokeImporting = true;
        engineAdapter->importSeedFeatures(seedText(), folder,
                                          [safe = juce::Component::SafePointer<MainComponent>(this)](int n)
                                          {
                                              if (safe != nullptr)
                                                  safe->smokeImported(n);
                                          });
        return;
    }
    if (smokeImporting)
        return;

    const int k = smokeTicks++;
    if (k % 2 == 0)
        return;
    const int t = (k + 1) / 2;
    const EngineStatus status = engineAdapter->pollStatus();
    printSmokeLine(StatusText::smokeTickLine(t, status, engineAdapter->underruns.load()));
    if (t >= smokeSeconds)
    {
        printSmokeLine("[smoke] done, quitting");
        smokeDone = true;
        if (auto* app = juce::JUCEApplicationBase::getInstance())
            app->systemRequestedQuit();
    }
}

void MainComponent::smokeImported(int n)
{
    smokeImporting = false;
    std::vector<std::string> lines;
    {
        auto lock = engineAdapter->lockTracks();
        lines.push_back(StatusText::smokeImportLine(n, static_cast<int>(engineAdapter->tracks.size())));
        for (const TrackRecord& record : engineAdapter->tracks)
            lines.push_back(StatusText::smokeTrackLine(record));
    }
    for (const std::string& line : lines)
        printSmokeLine(line);

    engineAdapter->stopAndRebuild();
    engineAdapter->play();
    printSmokeLine(StatusText::smokeStartedLine(EngineAdapter::rubberBandEngineVersion()));
}
} // namespace tovanel
