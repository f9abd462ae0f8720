// Two computers of one user and one sync service, end to end: sign-up and password on A, login on
// B, the library and the settings travelling both ways, the service going away and coming back,
// an expired login and a restart that asks nothing.

#include "CloudMachine.h"

#include "TestAudioFiles.h"
#include "support/AppTestSupport.h"

#include <gtest/gtest.h>

namespace tovanel::synctest
{
namespace
{
int trackCount(MainComponent& ui)
{
    auto lock = ui.getEngineAdapter().lockTracks();
    return static_cast<int>(ui.getEngineAdapter().tracks.size());
}

const TrackRecord* find(MainComponent& ui, const std::string& fileName, TrackRecord& copy)
{
    auto lock = ui.getEngineAdapter().lockTracks();
    for (const TrackRecord& r : ui.getEngineAdapter().tracks)
        if (r.fileName == fileName)
        {
            copy = r;
            copy.samples.clear();
            return &copy;
        }
    return nullptr;
}

bool writeSong(const juce::File& file, double seconds)
{
    const int frames = static_cast<int>(seconds * 44100.0);
    juce::String error;
    return testsupport::writeAudioFile(file, testsupport::makeReference(2, 44100.0, frames), 2, 44100, error);
}

/** Imports audio files as the queue page's add button does (without its dialog). */
void importFiles(Machine& m, const std::vector<juce::File>& files)
{
    m.enter();
    auto& adapter = m.ui().getEngineAdapter();
    for (const juce::File& f : files)
    {
        juce::String error;
        ASSERT_TRUE(adapter.importFile(f, error)) << error;
    }
    ASSERT_TRUE(adapter.saveLibrary(EngineAdapter::libraryFile()));
    m.ui().markLibraryChanged();
    adapter.stopAndRebuild();
}

/** Runs the timer's push step as the ticks after a change would: the push goes once the change is
    more than a second old. */
void tickUntilPushed(Machine& m)
{
    const juce::Time t0 = juce::Time::getCurrentTime();
    for (int k = 1; k <= 4; ++k)
        m.ui().pushPendingChanges(t0 + juce::RelativeTime::seconds(0.5 * k));
    m.settle();
}
} // namespace

TEST(TwoMachines, OneUserTwoComputersOneService)
{
    ScratchHomes homes("two");
    StandInService service(homes.folder("service"));
    ASSERT_TRUE(service.start());
    Machine a(homes.folder("a"), service.baseUrl());
    Machine b(homes.folder("b"), service.baseUrl());

    // A has two real audio files; B has a file of the same name as one of them.
    const juce::File musicA = homes.folder("a").getChildFile("Music");
    const juce::File musicB = homes.folder("b").getChildFile("Music");
    musicA.createDirectory();
    musicB.createDirectory();
    const juce::File songA = musicA.getChildFile("night-drive.wav");
    const juce::File otherA = musicA.getChildFile("sunrise.wav");
    ASSERT_TRUE(writeSong(songA, 3.0));
    ASSERT_TRUE(writeSong(otherA, 2.0));

    a.start();
    importFiles(a, {songA, otherA});
    ASSERT_EQ(trackCount(a.ui()), 2);
    a.ui().getEngineAdapter().setTrackCalibration(0, 0.25, 1.0, 10.0, 0);

    // Sign up by e-mail code on A (its library goes up as the first one), set a password.
    a.enter();
    a.loginByCode(service, "dj@example.org", u8"小明");
    const juce::String line = a.page().syncStatusLabel.getText();
    EXPECT_TRUE(line == zh(u8"曲库已同步到云端") || line == zh(u8"设置已同步到云端")) << line;
    a.page().newPasswordEditor.setText("correct horse");
    a.page().confirmPasswordEditor.setText("correct horse");
    a.click(a.page().setPasswordButton);
    ASSERT_EQ(a.page().statusLabel.getText(), zh(u8"密码已设置"));

    // Log in by password on B: A's library arrives, as tracks that are not on this machine.
    b.start();
    b.loginByPassword("dj@example.org", "correct horse");
    ASSERT_EQ(trackCount(b.ui()), 2);
    TrackRecord copy;
    const TrackRecord* arrived = find(b.ui(), "night-drive.wav", copy);
    ASSERT_NE(arrived, nullptr);
    EXPECT_TRUE(arrived->missing);
    EXPECT_TRUE(arrived->path.empty());
    EXPECT_DOUBLE_EQ(arrived->analysis.calibration.first_beat_offset_s, 0.25);

    // They survive B's restart.
    b.restart();
    ASSERT_EQ(trackCount(b.ui()), 2);

    // A file of the same name on B makes the track playable, with A's calibration.
    const juce::File songB = musicB.getChildFile("night-drive.wav");
    ASSERT_TRUE(writeSong(songB, 3.0));
    importFiles(b, {songB});
    ASSERT_EQ(trackCount(b.ui()), 2);
    arrived = find(b.ui(), "night-drive.wav", copy);
    ASSERT_NE(arrived, nullptr);
    EXPECT_FALSE(arrived->missing);
    EXPECT_DOUBLE_EQ(arrived->analysis.calibration.first_beat_offset_s, 0.25);
    EXPECT_DOUBLE_EQ(arrived->analysis.calibration.nudge_ms, 10.0);
    tickUntilPushed(b);

    // A calibration changed on A goes up with the ticks and reaches B at its next sync.
    a.enter();
    a.ui().getEngineAdapter().setTrackCalibration(0, 0.5, 1.0, -20.0, 1);
    a.ui().markLibraryChanged();
    tickUntilPushed(a);
    EXPECT_EQ(a.page().syncStatusLabel.getText(), zh(u8"曲库已同步到云端"));
    b.enter();
    b.click(b.page().syncNowButton);
    arrived = find(b.ui(), "night-drive.wav", copy);
    ASSERT_NE(arrived, nullptr);
    EXPECT_DOUBLE_EQ(arrived->analysis.calibration.first_beat_offset_s, 0.5);
    EXPECT_DOUBLE_EQ(arrived->analysis.calibration.nudge_ms, -20.0);
    EXPECT_FALSE(arrived->missing); // still B's own file

    // Mix settings changed on B reach A.
    MixSettings mix = b.ui().getEngineAdapter().mixSettings;
    mix.transitionType = "echo";
    mix.autoDJ = true;
    b.ui().applyMixSettings(mix);
    tickUntilPushed(b);
    a.enter();
    a.click(a.page().syncNowButton);
    EXPECT_EQ(a.ui().getEngineAdapter().mixSettings.transitionType, "echo");
    EXPECT_TRUE(a.ui().getEngineAdapter().mixSettings.autoDJ);
    EXPECT_EQ(a.settings().getValue("mix/transitionType"), "echo");

    // The service goes away: A works on, keeps its changes, says so, backs off; then they go up.
    service.stop();
    a.ui().getEngineAdapter().setTrackCalibration(1, 0.1, 1.0, 0.0, 0);
    a.ui().markLibraryChanged();
    tickUntilPushed(a);
    EXPECT_TRUE(a.ui().isLibraryDirty());
    EXPECT_EQ(a.ui().getInfoText(), zh(u8"云端同步失败，已保存在本机"));
    EXPECT_EQ(a.page().syncStatusLabel.getText(), zh(u8"推送曲库失败，已保存在本机，稍后重试"));
    const juce::Time retryAt = a.ui().getPushRetryAt(true);
    EXPECT_GE((retryAt - juce::Time::getCurrentTime()).inSeconds(), 1.0);
    EXPECT_EQ(trackCount(a.ui()), 2);
    ASSERT_TRUE(service.start());
    a.ui().pushPendingChanges(retryAt + juce::RelativeTime::seconds(0.1));
    a.settle();
    EXPECT_FALSE(a.ui().isLibraryDirty());
    EXPECT_EQ(a.page().syncStatusLabel.getText(), zh(u8"曲库已同步到云端"));
    b.enter();
    b.click(b.page().syncNowButton);
    arrived = find(b.ui(), "sunrise.wav", copy);
    ASSERT_NE(arrived, nullptr);
    EXPECT_DOUBLE_EQ(arrived->analysis.calibration.first_beat_offset_s, 0.1);

    // A restart asks nothing of the service until the user acts.
    const int before = service.requests();
    b.restart();
    apptest::pumpMessages(1200);
    EXPECT_EQ(service.requests(), before);
    EXPECT_TRUE(b.page().loggedIn);

    // The login expires: only the token goes, the page shows logged out, the library is intact.
    service.advanceClock(40LL * 24 * 3600 * 1000);
    b.click(b.page().syncNowButton);
    EXPECT_FALSE(b.page().loggedIn);
    EXPECT_FALSE(b.settings().containsKey("sync/token"));
    EXPECT_TRUE(b.settings().containsKey("sync/email"));
    EXPECT_EQ(trackCount(b.ui()), 2);

    // Logging out of A while the service is down removes the four login keys.
    service.stop();
    a.enter();
    a.click(a.page().logoutButton);
    for (const char* key : {"sync/token", "sync/email", "sync/nickname", "sync/expiresAt"})
        EXPECT_FALSE(a.settings().containsKey(key)) << key;
    EXPECT_EQ(a.page().statusLabel.getText(), zh(u8"已退出登录，本地曲库保留"));
    EXPECT_EQ(trackCount(a.ui()), 2);

    a.stop();
    b.stop();
}
} // namespace tovanel::synctest
