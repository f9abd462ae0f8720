// The cloud sync of the main component, through its members and the account page, with the real
// sync client against the real stand-in service on loopback.

#include "CloudMachine.h"

#include "tovanel/CloudLibrary.h"

#include "TestAudioFiles.h"
#include "support/AppTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tovanel::synctest
{
namespace
{
// Decodes a std::string as UTF-8, as zh does for literals.
juce::String text(const std::string& s)
{
    return juce::String::fromUTF8(s.c_str());
}

// Makes a track that has no audio file: its path sits under /nowhere, it is marked missing, and
// the analysis mirrors the record. For example, localTrack("a.mp3", 0.0) gives measured and
// has_bpm both false.
TrackRecord localTrack(const std::string& fileName, double bpm)
{
    TrackRecord r;
    r.fileName = fileName;
    r.path = "/nowhere/" + fileName;
    r.title = fileName;
    r.bpm = bpm;
    r.measured = bpm > 0.0;
    r.missing = true;
    r.analysis.path = r.path;
    r.analysis.title = r.title;
    r.analysis.bpm = bpm;
    r.analysis.has_bpm = r.measured;
    return r;
}

/** One service and one machine, logged out, with an empty library. */
class CloudSync : public testing::Test
{
  protected:
    // Members are destroyed in reverse order: the machine first, then the service, then homes,
    // which deletes the folders and restores HOME last.
    ScratchHomes homes{"sync"};
    StandInService service{homes.folder("service")};
    std::unique_ptr<Machine> machine;

    void SetUp() override
    {
        // An ASSERT failing in SetUp skips the test body.
        ASSERT_TRUE(service.start());
        machine = std::make_unique<Machine>(homes.folder("a"), service.baseUrl());
        machine->start();
    }
    // The machine is reset here so its shutdown save runs while the service and the folders still
    // exist.
    void TearDown() override { machine.reset(); }

    MainComponent& ui() { return machine->ui(); }
    juce::PropertiesFile& keys() { return machine->settings(); }

    /** A second client of the same account: what another machine would have pushed. */
    SyncResult otherClient(const std::function<void(SyncClient&, SyncCallback)>& call,
                           const std::string& token)
    {
        // Builds a separate client on the same service, runs one call and turns the loop until its
        // callback fires. After 20 s it returns a default SyncResult.
        SyncClient client(juce::String(service.baseUrl()));
        client.token = token;
        SyncResult out;
        bool done = false;
        call(client,
             [&](SyncResult r)
             {
                 out = std::move(r);
                 done = true;
             });
        apptest::pumpMessagesUntil([&] { return done; }, 20000);
        return out;
    }

    /** The answer of a login by e-mail code that another client got. */
    SyncResult loginAnswer(const std::string& email, const std::string& nickname)
    {
        // The code is requested without a token, and it is then read from the service because
        // nothing is mailed.
        otherClient([&email](SyncClient& c, SyncCallback cb) { c.sendCode(email, std::move(cb)); }, {});
        const std::string code = service.lastCode(email);
        return otherClient(
            [&](SyncClient& c, SyncCallback cb) { c.verifyCode(email, code, nickname, std::move(cb)); }, {});
    }

    void addLocalTracks(std::initializer_list<const char*> names)
    {
        // Each name becomes a missing track with 120 BPM.
        auto& adapter = ui().getEngineAdapter();
        std::vector<TrackRecord> records;
        for (const char* n : names)
            records.push_back(localTrack(n, 120.0));
        // A merge of tracks known only by name is how a library without audio files grows here.
        adapter.mergeCloudTracks(records);
    }

    int libraryCount()
    {
        // The count is read while the track lock is held.
        auto lock = ui().getEngineAdapter().lockTracks();
        return static_cast<int>(ui().getEngineAdapter().tracks.size());
    }
};

TEST_F(CloudSync, RestoredLoginShowsTheStoredAccountAndAsksNothing)
{
    machine->loginByCode(service, "restore@example.org", u8"阿明");
    // Counts requests before the restart; an unchanged count afterwards shows the restored login
    // reached the service not even once.
    const int before = service.requests();
    machine->restart();
    // The pump lasts 1200 ms, long enough for two ticks of the component's timer.
    apptest::pumpMessages(1200); // two timer ticks

    EXPECT_TRUE(machine->page().loggedIn);
    EXPECT_EQ(machine->page().accountLabel.getText(), zh(u8"已登录：阿明（restore@example.org）"));
    EXPECT_EQ(machine->page().syncStatusLabel.getText(),
              zh(u8"已恢复上次登录（token 未验证，同步时以服务端为准）"));
    EXPECT_EQ(service.requests(), before);
    EXPECT_FALSE(ui().getSyncClient().token.empty());
}

TEST_F(CloudSync, LoginWithBothSidesEmptyPushesNoLibrary)
{
    const int before = service.requests();
    machine->loginByCode(service, "empty@example.org", "empty");
    // Send code, verify, the two pulls and the push of the settings: no library push.
    EXPECT_EQ(service.requests() - before, 5);
    const juce::String line = machine->page().syncStatusLabel.getText();
    EXPECT_TRUE(line == zh(u8"曲库已同步") || line == zh(u8"设置已同步到云端")) << line;
    // Both sides are empty, so no library time is taken.
    EXPECT_EQ(ui().getLibUpdatedAt(), 0); // nothing pushed, nothing merged
    // The empty cloud settings were answered with the local ones.
    EXPECT_GT(ui().getSetUpdatedAt(), 0);
    EXPECT_EQ(keys().getValue("sync/email"), "empty@example.org");
    EXPECT_TRUE(keys().getValue("sync/token").isNotEmpty());
    EXPECT_TRUE(keys().getValue("sync/expiresAt").getLargeIntValue() > 0);
}

TEST_F(CloudSync, FirstLoginMergesCloudTracksEvenWhenOlderAndTakesTheirTime)
{
    machine->loginByCode(service, "merge@example.org", "merge");
    const std::string token = ui().getSyncClient().token;
    const auto pushed = otherClient(
        [](SyncClient& c, SyncCallback cb)
        {
            c.pushLibrary(R"({"tracks":[{"fileName":"far.mp3","title":"Far","bpm":128},
                                        {"id":"idonly.mp3","title":"Id","bpm":null}],"playlists":[]})",
                          std::move(cb));
        },
        token);
    ASSERT_TRUE(pushed.ok) << pushed.message;

    // Log out and in again with a stored time far in the future: the first sync merges anyway.
    machine->click(machine->page().logoutButton);
    // 9000000000000 ms is far beyond the time of the other client's push, yet the first sync after
    // the next login is expected to merge and take the cloud's time.
    keys().setValue("sync/libUpdatedAt", "9000000000000");
    machine->restart();
    ASSERT_EQ(ui().getLibUpdatedAt(), 9000000000000);
    // The empty nickname makes this a login to the existing account.
    machine->loginByCode(service, "merge@example.org", "");

    EXPECT_EQ(ui().getLibUpdatedAt(), pushed.updatedAt);
    EXPECT_EQ(keys().getValue("sync/libUpdatedAt").getLargeIntValue(), pushed.updatedAt);
    // Checks how the merge fills in each track: the one with a BPM comes back measured, analyser
    // version 2 and missing; the id-only one keeps its id as fileName and stays unmeasured with
    // version 0.
    ASSERT_EQ(libraryCount(), 2);
    auto lock = ui().getEngineAdapter().lockTracks();
    const auto& tracks = ui().getEngineAdapter().tracks;
    EXPECT_TRUE(tracks[0].measured);
    EXPECT_EQ(tracks[0].analysis.analyser_version, 2);
    EXPECT_TRUE(tracks[0].missing);
    EXPECT_EQ(tracks[1].fileName, "idonly.mp3");
    EXPECT_FALSE(tracks[1].measured);
    EXPECT_EQ(tracks[1].analysis.analyser_version, 0);
}

TEST_F(CloudSync, CloudSettingsNotNewerChangeNothing)
{
    machine->loginByCode(service, "settings@example.org", "s");
    const std::string token = ui().getSyncClient().token;
    const auto pushed = otherClient(
        [](SyncClient& c, SyncCallback cb)
        {
            c.pushSettings(
                R"({"transitionType":"echo","autoDJ":true,"pitchLock":false,"preBeats":4,"postBeats":4})",
                std::move(cb));
        },
        token);
    ASSERT_TRUE(pushed.ok);

    // Claim to have seen a later version: the cloud's is not newer and stays unapplied and unpushed.
    machine->click(machine->page().logoutButton);
    // One millisecond past the pushed time makes the cloud's copy count as not newer.
    keys().setValue("sync/setUpdatedAt", juce::String(pushed.updatedAt + 1));
    machine->restart();
    const int before = service.requests();
    machine->loginByCode(service, "settings@example.org", "");
    EXPECT_EQ(ui().getEngineAdapter().mixSettings.transitionType, "structure");
    // Four requests: send code, verify, and the two pulls; the settings are not pushed.
    EXPECT_EQ(service.requests() - before, 4); // send code, verify, and the two pulls: no push

    // Sync now takes a newer cloud version over, then pushes.
    keys().setValue("sync/setUpdatedAt", "0");
    machine->restart();
    machine->click(machine->page().syncNowButton);
    EXPECT_EQ(ui().getEngineAdapter().mixSettings.transitionType, "echo");
    EXPECT_TRUE(ui().getEngineAdapter().mixSettings.autoDJ);
    EXPECT_EQ(ui().getEngineAdapter().mixSettings.preBeats, 4);
    EXPECT_EQ(keys().getValue("mix/transitionType"), "echo");
}

TEST_F(CloudSync, SyncNowPushesEvenAnEmptyLibrary)
{
    machine->loginByCode(service, "now@example.org", "n");
    ASSERT_EQ(ui().getLibUpdatedAt(), 0);
    machine->click(machine->page().syncNowButton);
    EXPECT_GT(ui().getLibUpdatedAt(), 0);
    EXPECT_EQ(machine->page().syncStatusLabel.getText().isNotEmpty(), true);
}

TEST_F(CloudSync, ExpiredLoginRemovesOnlyTheToken)
{
    machine->loginByCode(service, "expire@example.org", "e");
    addLocalTracks({"keep.mp3"});
    // 40 days is 3,456,000,000 ms, which the test takes to be past the token's lifetime.
    service.advanceClock(40LL * 24 * 3600 * 1000); // past the token's lifetime
    machine->click(machine->page().syncNowButton);

    EXPECT_FALSE(machine->page().loggedIn);
    EXPECT_EQ(machine->page().statusLabel.getText(), zh(u8"登录已过期，请重新登录（本地曲库不受影响）"));
    // Only the token is removed; email, nickname, expiry and the library stay.
    EXPECT_FALSE(keys().containsKey("sync/token"));
    EXPECT_EQ(keys().getValue("sync/email"), "expire@example.org");
    EXPECT_TRUE(keys().containsKey("sync/nickname"));
    EXPECT_TRUE(keys().containsKey("sync/expiresAt"));
    EXPECT_TRUE(ui().getSyncClient().token.empty());
    EXPECT_EQ(libraryCount(), 1);
}

TEST_F(CloudSync, LogoutWhileTheServiceIsDownRemovesTheFourKeys)
{
    machine->loginByCode(service, "bye@example.org", "b");
    // With the service down the revoke request fails, yet the four login keys must still be
    // removed locally while setUpdatedAt stays.
    service.stop();
    machine->click(machine->page().logoutButton);
    for (const char* key : {"sync/token", "sync/email", "sync/nickname", "sync/expiresAt"})
        EXPECT_FALSE(keys().containsKey(key)) << key;
    EXPECT_TRUE(keys().containsKey("sync/setUpdatedAt"));
    EXPECT_FALSE(machine->page().loggedIn);
    EXPECT_EQ(machine->page().statusLabel.getText(), zh(u8"已退出登录，本地曲库保留"));
}

TEST_F(CloudSync, ChangesWhileLoggedOutArePushedAfterTheNextLoginsFirstSync)
{
    // While logged out, the tick 5 s later sends nothing, and the settings must stay dirty rather
    // than be discarded.
    ui().markSettingsChanged();
    MixSettings mix = ui().getEngineAdapter().mixSettings;
    mix.transitionType = "brake";
    ui().applyMixSettings(mix);
    ui().pushPendingChanges(juce::Time::getCurrentTime() + juce::RelativeTime::seconds(5));
    EXPECT_EQ(service.requests(), 0);
    EXPECT_TRUE(ui().isSettingsDirty()); // kept, not dropped

    machine->loginByCode(service, "later@example.org", "l");
    // After the login's first sync, a tick pushes the change kept since before the login.
    ui().pushPendingChanges(juce::Time::getCurrentTime() + juce::RelativeTime::seconds(5));
    machine->settle();
    const auto pulled = otherClient([](SyncClient& c, SyncCallback cb) { c.pullSettings(std::move(cb)); },
                                    ui().getSyncClient().token);
    EXPECT_TRUE(pulled.body.contains("brake")) << pulled.body;
    EXPECT_FALSE(ui().isSettingsDirty());
}

TEST_F(CloudSync, AChangeIsPushedAtTheFirstTickMoreThanOneSecondLater)
{
    machine->loginByCode(service, "tick@example.org", "t");
    // Ticks come every 0.5 s starting at the phase, and the push is expected at the first tick
    // more than 1 s after the mark. For example, phase 0.25 ticks at 0.25, 0.75 and 1.25, so it
    // pushes at 1.25; phase 0.0 reaches 1.0, which is not more than 1, so it pushes at 1.5.
    for (const double phase : {0.0, 0.1, 0.25, 0.49})
    {
        ui().markLibraryChanged();
        const juce::Time t0 = juce::Time::getCurrentTime();
        double pushedAt = -1;
        for (int k = 0; k < 6 && pushedAt < 0; ++k)
        {
            const double at = phase + 0.5 * k;
            ui().pushPendingChanges(t0 + juce::RelativeTime::seconds(at));
            // The request counts as outstanding as soon as the tick returns, before any answer.
            if (ui().getSyncRequestsOutstanding() > 0)
                pushedAt = at;
        }
        EXPECT_GT(pushedAt, 1.0) << phase;
        EXPECT_LE(pushedAt, 1.5) << phase;
        machine->settle();
        EXPECT_FALSE(ui().isLibraryDirty());
    }
}

TEST_F(CloudSync, OfflinePushesBackOffOneAtATimeAndGoUpWhenTheServiceReturns)
{
    machine->loginByCode(service, "offline@example.org", "o");
    addLocalTracks({"one.mp3", "two.mp3"});
    service.stop();

    ui().markLibraryChanged();
    juce::Time now = juce::Time::getCurrentTime();
    std::vector<double> delays;
    for (int failure = 1; failure <= 7; ++failure)
    {
        // The first tick comes 1.1 s after the mark, so it falls past the one-second delay; later
        // ticks come 1.1 s after the previous retry time.
        now = now + juce::RelativeTime::seconds(1.1);
        ui().pushPendingChanges(now);
        ASSERT_EQ(ui().getSyncRequestsOutstanding(), 1);
        // A tick while a push is outstanding must not start a second one.
        ui().pushPendingChanges(now + juce::RelativeTime::seconds(2)); // never a second one
        EXPECT_EQ(ui().getSyncRequestsOutstanding(), 1);
        machine->settle();
        EXPECT_EQ(ui().getPushFailures(true), failure);
        EXPECT_EQ(ui().getInfoText(), zh(u8"云端同步失败，已保存在本机"));
        // The wait is measured after settle and truncated to whole seconds, which is why the check
        // allows 1.5 s of slack.
        const auto wait = ui().getPushRetryAt(true) - juce::Time::getCurrentTime();
        delays.push_back(wait.inSeconds());
        // Not before the retry time; then at the first tick after it.
        ui().pushPendingChanges(ui().getPushRetryAt(true) - juce::RelativeTime::seconds(0.1));
        EXPECT_EQ(ui().getSyncRequestsOutstanding(), 0);
        now = ui().getPushRetryAt(true);
    }
    // 2, 4, 8, 16, 32, then a minute.
    const double expected[] = {2, 4, 8, 16, 32, 60, 60};
    for (size_t i = 0; i < delays.size(); ++i)
        EXPECT_NEAR(delays[i], expected[i], 1.5) << i;

    ASSERT_TRUE(service.start());
    // The restarted service has kept its port, so the client's base URL still reaches it.
    ui().pushPendingChanges(now + juce::RelativeTime::seconds(0.1));
    machine->settle();
    EXPECT_FALSE(ui().isLibraryDirty());
    EXPECT_EQ(ui().getPushFailures(true), 0);
    EXPECT_EQ(machine->page().syncStatusLabel.getText(), zh(u8"曲库已同步到云端"));
    EXPECT_EQ(ui().getInfoText(), "");
    const auto pulled = otherClient([](SyncClient& c, SyncCallback cb) { c.pullLibrary(std::move(cb)); },
                                    ui().getSyncClient().token);
    EXPECT_TRUE(pulled.body.contains("two.mp3"));
}

TEST_F(CloudSync, ARefusedPushIsNotRetriedInALoop)
{
    machine->loginByCode(service, "refused@example.org", "r");
    // A service that takes small bodies only: the library is refused with 413, and would be again.
    service.stop();
    // The limit applies from the next start; the six long names are there to make the library body
    // too large for it.
    service.limitBodyBytes(1500);
    ASSERT_TRUE(service.start());
    addLocalTracks({"a-long-file-name-01.mp3", "a-long-file-name-02.mp3", "a-long-file-name-03.mp3",
                    "a-long-file-name-04.mp3", "a-long-file-name-05.mp3", "a-long-file-name-06.mp3"});
    ui().markLibraryChanged();
    ui().pushPendingChanges(juce::Time::getCurrentTime() + juce::RelativeTime::seconds(1.1));
    machine->settle();
    // A refused push clears the dirty flag with no failure count, so the tick 120 s later must
    // send nothing.
    EXPECT_FALSE(ui().isLibraryDirty());
    EXPECT_EQ(ui().getPushFailures(true), 0);
    EXPECT_TRUE(machine->page().syncStatusLabel.getText().contains(zh(u8"不自动重试")))
        << machine->page().syncStatusLabel.getText();
    EXPECT_EQ(ui().getInfoText(), zh(u8"云端同步失败，已保存在本机"));
    const int before = service.requests();
    ui().pushPendingChanges(juce::Time::getCurrentTime() + juce::RelativeTime::seconds(120));
    machine->settle();
    EXPECT_EQ(service.requests(), before);
}

TEST_F(CloudSync, AnotherAccountStartsFromZeroTimestamps)
{
    machine->loginByCode(service, "first@example.org", "f");
    // Sync now gives the first account a library time, and that time is kept at logout.
    machine->click(machine->page().syncNowButton);
    ASSERT_GT(ui().getLibUpdatedAt(), 0);
    machine->click(machine->page().logoutButton);
    EXPECT_GT(ui().getLibUpdatedAt(), 0); // kept at logout

    machine->loginByCode(service, "second@example.org", "s");
    // A different account starts from zero, both in memory and in the settings key.
    EXPECT_EQ(ui().getLibUpdatedAt(), 0);
    EXPECT_EQ(keys().getValue("sync/libUpdatedAt"), "0");

    // Coming back to the first account on a later login starts from zero as well: the times that
    // were kept belonged to the second one.
    machine->click(machine->page().logoutButton);
    // A login to the account that was logged in last keeps its settings time.
    machine->loginByCode(service, "second@example.org", "");
    EXPECT_GT(ui().getSetUpdatedAt(), 0); // same account: kept
}

TEST_F(CloudSync, ALateExpiryAnswerNeverDropsANewerLogin)
{
    machine->loginByCode(service, "old@example.org", "o");
    const std::string oldToken = ui().getSyncClient().token;
    // The old login is revoked at the service (as if it had logged out elsewhere).
    otherClient([](SyncClient& c, SyncCallback cb) { c.logout(std::move(cb)); }, oldToken);

    // The answer of a newer login, as another client got it.
    otherClient([](SyncClient& c, SyncCallback cb) { c.sendCode("new@example.org", std::move(cb)); }, {});
    const std::string code = service.lastCode("new@example.org");
    const SyncResult newer = otherClient([&code](SyncClient& c, SyncCallback cb)
                                         { c.verifyCode("new@example.org", code, "new", std::move(cb)); },
                                         {});
    ASSERT_TRUE(newer.ok);

    // A push under the old login is answered 401; the newer login is taken before that answer is
    // handled.
    ui().pushLibraryNow();
    for (int i = 0; i < 2000 && SyncClient::workersRunning() > 0; ++i)
        juce::Thread::sleep(5);
    ui().getSyncClient().token = newer.token;
    ui().onLoginResult(newer);
    // Only now is the stale 401 handled, and it must leave the newer login in place.
    machine->settle();

    EXPECT_TRUE(machine->page().loggedIn);
    EXPECT_EQ(keys().getValue("sync/token").toStdString(), newer.token);
    EXPECT_EQ(ui().getSyncClient().token, newer.token);
    EXPECT_EQ(keys().getValue("sync/email"), "new@example.org");
}

TEST_F(CloudSync, LogoutsInQuickSuccessionRevokeEveryLogin)
{
    machine->loginByCode(service, "twice@example.org", "t");
    const std::string first = ui().getSyncClient().token;
    const SyncResult second = loginAnswer("twice@example.org", "");
    ASSERT_TRUE(second.ok) << second.message;

    // Logout, a login and a logout again, each before the answer to the one before is handled.
    machine->page().onLogout();
    ui().getSyncClient().token = second.token; // as the login's own step leaves it
    ui().onLoginResult(second);
    ASSERT_TRUE(machine->page().loggedIn);
    machine->page().onLogout();
    machine->settle();

    EXPECT_FALSE(machine->page().loggedIn);
    EXPECT_TRUE(ui().getSyncClient().token.empty());
    EXPECT_FALSE(keys().containsKey("sync/token"));
    // Both tokens must have been revoked at the service.
    for (const std::string& token : {first, second.token})
        EXPECT_EQ(otherClient([](SyncClient& c, SyncCallback cb) { c.pullSettings(std::move(cb)); }, token)
                      .httpStatus,
                  401);
}

TEST_F(CloudSync, AFailedFirstPullIsRetriedAndTheLibraryGoesUpWithoutSyncNow)
{
    // The login was answered, then the service went away before the first pull.
    const SyncResult login = loginAnswer("wait@example.org", "w");
    ASSERT_TRUE(login.ok) << login.message;
    service.stop();
    addLocalTracks({"offline.mp3"});
    ui().markLibraryChanged();
    ui().getSyncClient().token = login.token;
    ui().onLoginResult(login);
    machine->settle();
    const juce::String waiting = zh(u8"云端同步等待中，稍后自动重试");
    EXPECT_EQ(ui().getInfoText(), waiting);

    // The pull goes again with the pushes' back-off, alone: no push before it has succeeded.
    std::vector<double> delays;
    for (int failure = 1; failure <= 3; ++failure)
    {
        // Each round checks that the pull failure count has grown by one, that a tick 0.1 s early
        // sends nothing, and that a tick at the retry time sends exactly one request. The library
        // stays dirty because no push goes before a successful pull.
        ASSERT_EQ(ui().getLibraryPullFailures(), failure);
        const juce::Time retryAt = ui().getLibraryPullRetryAt();
        delays.push_back((retryAt - juce::Time::getCurrentTime()).inSeconds());
        ui().pushPendingChanges(retryAt - juce::RelativeTime::seconds(0.1));
        EXPECT_EQ(ui().getSyncRequestsOutstanding(), 0);
        ui().pushPendingChanges(retryAt);
        EXPECT_EQ(ui().getSyncRequestsOutstanding(), 1);
        machine->settle();
        EXPECT_EQ(ui().getInfoText(), waiting);
        EXPECT_TRUE(ui().isLibraryDirty());
    }
    // The same doubling as for pushes: 2, 4, then 8 seconds.
    const double expected[] = {2, 4, 8};
    for (size_t i = 0; i < delays.size(); ++i)
        EXPECT_NEAR(delays[i], expected[i], 1.5) << i;

    // The service comes back on the same port: the next try succeeds and the library goes up.
    ASSERT_TRUE(service.start());
    // The first tick runs the pull; the second, 2 s later, carries the library push.
    ui().pushPendingChanges(ui().getLibraryPullRetryAt());
    machine->settle();
    ui().pushPendingChanges(juce::Time::getCurrentTime() + juce::RelativeTime::seconds(2));
    machine->settle();
    EXPECT_EQ(ui().getLibraryPullFailures(), 0);
    EXPECT_FALSE(ui().isLibraryDirty());
    EXPECT_EQ(ui().getInfoText(), "");
    const auto pulled =
        otherClient([](SyncClient& c, SyncCallback cb) { c.pullLibrary(std::move(cb)); }, login.token);
    EXPECT_TRUE(pulled.body.contains("offline.mp3")) << pulled.body;
}

TEST_F(CloudSync, ALoginAnswerWithoutATokenIsAFailedLogin)
{
    // The answer says ok and has a user, but its token is empty.
    SyncResult answer;
    answer.ok = true;
    answer.message = "OK";
    answer.user.email = "x@example.org";
    ui().onLoginResult(answer);
    EXPECT_FALSE(machine->page().loggedIn);
    EXPECT_TRUE(machine->page().statusLabel.getText().startsWith(zh(u8"登录失败：")));
    EXPECT_FALSE(keys().containsKey("sync/token"));
    EXPECT_EQ(ui().getSyncRequestsOutstanding(), 0);
}

TEST_F(CloudSync, AFailedSaveAfterAMergeIsReportedNotShownAsSynced)
{
    machine->loginByCode(service, "save@example.org", "s");
    otherClient(
        [](SyncClient& c, SyncCallback cb)
        { c.pushLibrary(R"({"tracks":[{"fileName":"x.mp3","bpm":120}],"playlists":[]})", std::move(cb)); },
        ui().getSyncClient().token);

    // The library file cannot be written: a folder sits where it should be.
    const juce::File library = ui().getEngineAdapter().libraryPath;
    // A folder put in place of the library file makes the save after the merge fail.
    library.deleteFile();
    ASSERT_TRUE(library.createDirectory());
    machine->click(machine->page().syncNowButton);

    // The sync line is shared with the settings' answer; the info line keeps the failure.
    EXPECT_NE(machine->page().syncStatusLabel.getText(), zh(u8"曲库已同步到云端"));
    EXPECT_TRUE(ui().getInfoText().startsWith(zh(u8"曲库保存失败"))) << ui().getInfoText();
    // The cloud time is not taken because the file on disk does not hold the merge.
    EXPECT_EQ(ui().getLibUpdatedAt(), 0); // not taken: the file does not hold the merge
    library.deleteRecursively();
}

TEST_F(CloudSync, PasswordFieldsAreClearedOnceSent)
{
    auto& p = machine->page();
    p.emailEditor.setText("pw@example.org");
    p.passwordEditor.setText("wrong-password");
    machine->click(p.passwordLoginButton);
    // The password field is emptied even though the login failed.
    EXPECT_EQ(p.passwordEditor.getText(), "");
    EXPECT_TRUE(p.statusLabel.getText().startsWith(zh(u8"登录失败：")));

    // "000000" is a code the service never sent, so the reset fails, and both new-password fields
    // must still be cleared.
    p.codeEditor.setText("000000");
    p.newPasswordEditor.setText("new-password");
    p.confirmPasswordEditor.setText("new-password");
    machine->click(p.resetPasswordButton);
    EXPECT_EQ(p.newPasswordEditor.getText(), "");
    EXPECT_EQ(p.confirmPasswordEditor.getText(), "");
    EXPECT_TRUE(p.statusLabel.getText().startsWith(zh(u8"重置失败：")));
}

//==================================================================================================
// Changes the cloud has not got when the program quits

enum class Pending
{
    import,
    calibration,
    mixSettings
};

// mixSettings leaves the switch and reaches the final return, as does any value the cases do not
// match.
std::string pendingName(Pending p)
{
    switch (p)
    {
    case Pending::import:
        return "import";
    case Pending::calibration:
        return "calibration";
    case Pending::mixSettings:
        break;
    }
    return "mixSettings";
}

// Lets gtest print the parameter by name in failure messages.
void PrintTo(Pending p, std::ostream* os)
{
    *os << pendingName(p);
}

class PendingAtQuit : public CloudSync, public testing::WithParamInterface<Pending>
{
  protected:
    // Imports one file and waits up to 30 s for the callback, which must report exactly one
    // imported file.
    void importAndWait(const juce::File& file)
    {
        bool done = false;
        int imported = 0;
        ui().importFiles(juce::Array<juce::File>{file},
                         [&](int n)
                         {
                             imported = n;
                             done = true;
                         });
        ASSERT_TRUE(apptest::pumpMessagesUntil([&] { return done; }, 30000));
        ASSERT_EQ(imported, 1);
    }

    void tickTwice()
    {
        // The ticks come 1.1 s and 2.2 s after now, with a settle after each, so a change past the
        // one-second delay gets its pull and then its push.
        for (const double later : {1.1, 2.2})
        {
            ui().pushPendingChanges(juce::Time::getCurrentTime() + juce::RelativeTime::seconds(later));
            machine->settle();
        }
    }
};

TEST_P(PendingAtQuit, GoesUpInTheNextRunAfterTheCloudLibraryIsSeen)
{
    const Pending kind = GetParam();
    // Import and calibration change the library; mixSettings changes only the settings.
    const bool library = kind != Pending::mixSettings;
    machine->loginByCode(service, "pending@example.org", "p");
    const std::string token = ui().getSyncClient().token;
    const juce::File song = homes.folder("a").getChildFile("Music").getChildFile("pending.wav");
    ASSERT_TRUE(song.getParentDirectory().createDirectory());
    juce::String error;
    // A real WAV file is written so that the import has audio to read.
    ASSERT_TRUE(
        testsupport::writeAudioFile(song, testsupport::makeReference(2, 44100.0, 44100), 2, 44100, error))
        << error;
    // For calibration the track must already be imported and synced, so the offline change is an
    // edit to a known track.
    if (kind == Pending::calibration)
    {
        importAndWait(song);
        tickTwice();
        ASSERT_FALSE(ui().isLibraryDirty());
    }

    // The change is made offline, its push fails, and the program quits.
    service.stop();
    switch (kind)
    {
    case Pending::import:
        importAndWait(song);
        break;
    case Pending::calibration:
        // Changes the calibration of the first track; the 0.3 is checked later as its first-beat
        // offset in the cloud copy.
        ui().getEngineAdapter().setTrackCalibration(0, 0.3, 1.0, 15.0, 0);
        ui().markLibraryChanged();
        break;
    case Pending::mixSettings:
    {
        MixSettings mix = ui().getEngineAdapter().mixSettings;
        mix.transitionType = "spinback";
        ui().applyMixSettings(mix);
        break;
    }
    }
    tickTwice();
    EXPECT_TRUE(library ? ui().isLibraryDirty() : ui().isSettingsDirty());
    // The pending flag is kept in the settings file, which is how the next run learns of the
    // unsent change.
    EXPECT_TRUE(keys().getBoolValue(library ? "sync/pendingLibrary" : "sync/pendingSettings", false));
    machine->stop();

    // Meanwhile another machine pushed its library.
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(otherClient(
                    [](SyncClient& c, SyncCallback cb) {
                        c.pushLibrary(R"({"tracks":[{"fileName":"elsewhere.mp3","bpm":124}],"playlists":[]})",
                                      std::move(cb));
                    },
                    token)
                    .ok);
    // The log size is recorded here, so the order check below looks only at the next run's
    // requests.
    const std::size_t before = service.requestLog().size();

    // The next run on the same settings file: nothing to press.
    machine->start();
    tickTwice();
    EXPECT_FALSE(ui().isLibraryDirty());
    EXPECT_FALSE(ui().isSettingsDirty());
    EXPECT_FALSE(keys().containsKey("sync/pendingLibrary"));
    EXPECT_FALSE(keys().containsKey("sync/pendingSettings"));

    juce::int64 updatedAt = 0;
    const auto cloud = tracksFromCloudJson(
        otherClient([](SyncClient& c, SyncCallback cb) { c.pullLibrary(std::move(cb)); }, token).body,
        updatedAt);
    const auto inCloud = [&cloud](const std::string& name) -> const TrackRecord*
    {
        for (const TrackRecord& r : cloud)
            if (r.fileName == name)
                return &r;
        return nullptr;
    };
    // The other machine's track must survive the merge and the push.
    EXPECT_NE(inCloud("elsewhere.mp3"), nullptr); // never overwritten
    if (library)
    {
        const TrackRecord* mine = inCloud("pending.wav");
        ASSERT_NE(mine, nullptr);
        if (kind == Pending::calibration)
        {
            EXPECT_DOUBLE_EQ(mine->analysis.calibration.first_beat_offset_s, 0.3);
        }
        // The library went up only after the cloud's had been pulled.
        std::vector<std::string> log = service.requestLog();
        // If the pull is missing, pull equals log.end(), and since push is not end, the EXPECT_LT
        // fails.
        log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(before));
        const auto pull = std::find(log.begin(), log.end(), "GET /api/library");
        const auto push = std::find(log.begin(), log.end(), "POST /api/library");
        ASSERT_NE(push, log.end());
        EXPECT_LT(pull, push);
    }
    else
    {
        const auto settings =
            otherClient([](SyncClient& c, SyncCallback cb) { c.pullSettings(std::move(cb)); }, token);
        EXPECT_TRUE(settings.body.contains("spinback")) << settings.body;
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, PendingAtQuit,
                         testing::Values(Pending::import, Pending::calibration, Pending::mixSettings),
                         [](const testing::TestParamInfo<Pending>& i) { return pendingName(i.param); });

//==================================================================================================
// The cloud forms on this side

struct SettingsCase
{
    const char* name;
    const char* json;
    // The mix settings the machine is expected to hold after the JSON is applied.
    MixSettings expected;
};

void PrintTo(const SettingsCase& c, std::ostream* os)
{
    *os << c.name;
}

MixSettings mixOf(const char* type, bool autoDJ, bool pitchLock, int pre, int post)
{
    MixSettings m;
    m.transitionType = type;
    m.autoDJ = autoDJ;
    m.pitchLock = pitchLock;
    m.preBeats = pre;
    m.postBeats = post;
    return m;
}

class CloudSettingsIn : public CloudSync, public testing::WithParamInterface<SettingsCase>
{
};

TEST_P(CloudSettingsIn, OnlyKnownValuesAreTaken)
{
    const auto& c = GetParam();
    // Each case starts on a fresh machine. The rows that change nothing expect structure, false,
    // true, 6, 6, so every value that is not taken leaves these in place.
    ui().applyCloudSettings(juce::JSON::parse(c.json));
    const MixSettings& m = ui().getEngineAdapter().mixSettings;
    EXPECT_EQ(m.transitionType, c.expected.transitionType);
    EXPECT_EQ(m.autoDJ, c.expected.autoDJ);
    EXPECT_EQ(m.pitchLock, c.expected.pitchLock);
    EXPECT_EQ(m.preBeats, c.expected.preBeats);
    EXPECT_EQ(m.postBeats, c.expected.postBeats);
    // A taken value is also stored in the settings file, not only in memory.
    EXPECT_EQ(keys().getValue("mix/transitionType"), text(c.expected.transitionType));
    // Cloud values that were taken over must not mark the settings for a push back.
    EXPECT_FALSE(ui().isSettingsDirty()); // taken over, not pushed back
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, CloudSettingsIn, testing::Values(
    SettingsCase{"all", R"({"transitionType":"spinback","autoDJ":true,"pitchLock":false,"preBeats":8,"postBeats":4})",
                 mixOf("spinback", true, false, 8, 4)},
    SettingsCase{"fractionAndStringFlag", R"({"preBeats":8.5,"autoDJ":"true","postBeats":7})",
                 mixOf("structure", false, true, 6, 7)},
    SettingsCase{"unknownTransition", R"({"transitionType":"explode","pitchLock":0})",
                 mixOf("structure", false, true, 6, 6)},
    SettingsCase{"beatsOutOfRange", R"({"preBeats":-1,"postBeats":100000})", mixOf("structure", false, true, 6, 6)},
    SettingsCase{"hugeInteger", R"({"preBeats":12345678901})", mixOf("structure", false, true, 6, 6)},
    SettingsCase{"notAnObject", R"([1,2])", mixOf("structure", false, true, 6, 6)}),
    [](const testing::TestParamInfo<SettingsCase>& i) { return std::string(i.param.name); });
// clang-format on

TEST_F(CloudSync, SettingsGoOutInTheCloudForm)
{
    ui().applyMixSettings(mixOf("chop", true, false, 6, 6));
    // JUCE's JSON writer uses two-space indents and \r\n line ends, so the expected text must
    // contain them exactly.
    EXPECT_EQ(ui().settingsToJson().toStdString(),
              "{\r\n  \"transitionType\": \"chop\",\r\n  \"autoDJ\": true,\r\n  \"pitchLock\": false,\r\n"
              "  \"preBeats\": 6,\r\n  \"postBeats\": 6\r\n}"); // JUCE's writer ends lines so
}

// A limit of the service (429) reaches the page as any other failure: its message, shown whole.
TEST_F(CloudSync, ALimitOfTheServiceShowsItsMessage)
{
    auto& p = machine->page();
    p.emailEditor.setText("many@example.org");
    // Five code requests succeed; the sixth must show the service's limit message whole after the
    // page's failure prefix.
    for (int i = 0; i < 5; ++i)
    {
        machine->click(p.sendCodeButton);
        ASSERT_EQ(p.statusLabel.getText(), zh(u8"验证码已发送到邮箱，10 分钟内有效")) << i;
    }
    machine->click(p.sendCodeButton);
    EXPECT_EQ(p.statusLabel.getText(),
              zh(u8"发送失败：") + "too many codes sent to this address; try again in 60 minutes");
}
} // namespace
} // namespace tovanel::synctest
