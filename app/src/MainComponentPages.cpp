// The main component's side of the pages: what it does when a page reports an action (a waveform click,
// adding files, choosing a queue row, applying a calibration).
#include "tovanel/MainComponent.h"

#include "tovanel/Calibration.h"
#include "tovanel/Utf8Text.h"

namespace tovanel
{
namespace
{
// The dialog's patterns; on Linux they match case-sensitively, so the upper-case forms are offered too.
const char* const audioFilePatterns =
    "*.mp3;*.aac;*.flac;*.wav;*.ogg;*.m4a;*.MP3;*.AAC;*.FLAC;*.WAV;*.OGG;*.M4A";

} // namespace

void MainComponent::wirePages()
{
    currentDeck.waveform.onPositionClicked = [this](double seconds)
    {
        showMessage(utf8("波形点按位置 ") + juce::String(seconds, 1) +
                    utf8("s（仅显示，不跳转：核心没有 seek 接口）"));
    };
    queuePanel.onAddSongs = [this](const juce::Array<juce::File>&) { onAddFiles(); };
    queuePanel.onImportSeed = [this] { importSeed(); };
    queuePanel.onTrackSelected = [this](int row) { selectTrack(row); };
    settingsPanel.onMixSettingsChanged = [this](const MixSettings& s) { applyMixSettings(s); };
    settingsPanel.onApplyCalibration =
        [this](int track, double offset, double scale, double nudge, int downbeat)
    { applyCalibration(track, offset, scale, nudge, downbeat); };
}

void MainComponent::onAddFiles()
{
    auto chooser = std::make_shared<juce::FileChooser>(
        utf8("选择音频文件"), juce::File::getSpecialLocation(juce::File::userMusicDirectory),
        audioFilePatterns, true);
    chooser->launchAsync(
        juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles |
            juce::FileBrowserComponent::canSelectMultipleItems,
        [safe = juce::Component::SafePointer<MainComponent>(this), chooser](const juce::FileChooser& fc)
        {
            if (safe != nullptr)
                safe->importFiles(fc.getResults());
        });
}

void MainComponent::importFiles(const juce::Array<juce::File>& files, std::function<void(int)> finished)
{
    if (files.isEmpty())
    {
        // The dialog was cancelled.
        if (finished)
            finished(0);
        return;
    }
    finishStartUp();
    // Decoding runs in the background: the window stays responsive, and the steps that follow an
    // import run once the files are in.
    engineAdapter->importFiles(std::vector<juce::File>(files.begin(), files.end()),
                               [safe = juce::Component::SafePointer<MainComponent>(this),
                                finished = std::move(finished)](int imported, juce::String lastError)
                               {
                                   if (safe == nullptr)
                                       return;
                                   safe->filesImported(imported, lastError);
                                   if (finished)
                                       finished(imported);
                               });
}

void MainComponent::filesImported(int imported, const juce::String& lastError)
{
    // With several failures the last one stays up, as when they were shown one after another.
    if (lastError.isNotEmpty())
        showMessage(lastError);
    if (imported == 0)
        return;

    if (!libraryWriteBlocked && !engineAdapter->saveLibrary(EngineAdapter::libraryFile()))
        showMessage(utf8("曲库保存失败：") + EngineAdapter::libraryFile().getFullPathName());
    queuePanel.refreshList();
    followCalibrationTrack();
    refreshDecks();
    markLibraryChanged();
    // A play waiting for its tracks counts as playing: a rebuild now would cancel it.
    if (isPlaybackActive())
        rebuildPending = true;
    else
        engineAdapter->stopAndRebuild();
}

void MainComponent::selectTrack(int row)
{
    const auto lock = engineAdapter->lockTracks();
    const std::vector<TrackRecord>& tracks = engineAdapter->tracks;
    if (row >= 0 && row < static_cast<int>(tracks.size()))
    {
        const TrackRecord& record = tracks[static_cast<std::size_t>(row)];
        calibrationIdentity = trackIdentity(record);
        settingsPanel.setCalibrationTrack(row, &record);
    }
    else
    {
        calibrationIdentity = {};
        settingsPanel.setCalibrationTrack(row, nullptr);
    }
}

void MainComponent::followCalibrationTrack()
{
    if (calibrationIdentity.empty())
        return;
    int row = -1;
    {
        const auto lock = engineAdapter->lockTracks();
        row = findTrackByIdentity(engineAdapter->tracks, calibrationIdentity);
    }
    if (row == queuePanel.getSelectedRow() && row == settingsPanel.getCalibrationTrack())
        return;
    queuePanel.showSelectedRow(row);
    if (row < 0)
    {
        calibrationIdentity = {};
        settingsPanel.setCalibrationTrack(-1, nullptr);
    }
    else
    {
        // Only the row moved: the sliders keep what the user set.
        settingsPanel.moveCalibrationTrack(row);
    }
}

void MainComponent::applyCalibration(int, double firstBeatOffsetSec, double bpmScale, double nudgeMs,
                                     int downbeatBeat)
{
    const CalibrationValues values{firstBeatOffsetSec, bpmScale, nudgeMs, downbeatBeat};
    const juce::String problem = checkCalibration(values);
    if (problem.isNotEmpty())
    {
        showMessage(utf8("校准未应用：") + problem);
        return;
    }
    // The track the user chose, wherever it is now (AutoDJ, imports and merges move rows).
    int index = -1;
    juce::String refusal;
    {
        const auto lock = engineAdapter->lockTracks();
        index = findTrackByIdentity(engineAdapter->tracks, calibrationIdentity);
        if (index >= 0)
            refusal = calibrationRefusal(engineAdapter->tracks[static_cast<std::size_t>(index)]);
    }
    if (index < 0)
    {
        showMessage(utf8("校准未应用：所选的歌已不在队列里"));
        return;
    }
    if (refusal.isNotEmpty())
    {
        showMessage(utf8("校准未应用：") + refusal);
        return;
    }

    finishStartUp();
    const bool saved =
        engineAdapter->setTrackCalibration(index, firstBeatOffsetSec, bpmScale, nudgeMs, downbeatBeat);
    queuePanel.refreshList();
    followCalibrationTrack();
    markLibraryChanged();
    // The rebuild stopped playback.
    setPlayButtonFromState();
    juce::String message = utf8("校准已应用并重建 player");
    if (!saved)
        message << utf8("；曲库保存失败：") << engineAdapter->libraryPath.getFullPathName();
    showMessage(message);
}
} // namespace tovanel
