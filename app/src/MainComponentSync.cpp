// The cloud sync of the main component: login restore at start-up, the account page's actions, the
// first sync after a login, sync now, the debounced pushes of the timer (with the pull they wait for
// and the change marks kept across runs), an expired login, and the cloud settings and library forms
// on this side.
//
// These are members of MainComponent; the sync library below them knows nothing of the application.
//
// Everything here runs on the message thread. Every request is tagged with the login it was sent
// under (loginGeneration): an answer that arrives after a logout, an expiry or another login changes
// neither the login nor the cloud timestamps.

#include "tovanel/MainComponent.h"

#include "tovanel/AccountComponent.h"
#include "tovanel/CloudLibrary.h"
#include "tovanel/JsonSafety.h"
#include "tovanel/SyncClient.h"
#include "tovanel/Utf8Text.h"

#include "sarvel/planner.h"

#include <cmath>

namespace tovanel
{
namespace
{
juce::String zh(const char* utf8Text)
{
    return juce::String::fromUTF8(utf8Text);
}

const char* const keyBaseUrl = "sync/baseUrl";
const char* const keyToken = "sync/token";
const char* const keyEmail = "sync/email";
const char* const keyNickname = "sync/nickname";
const char* const keyExpiresAt = "sync/expiresAt";
const char* const keyLibUpdatedAt = "sync/libUpdatedAt";
const char* const keySetUpdatedAt = "sync/setUpdatedAt";
// The account the two timestamps above belong to ("id:" or "email:" and the value).
const char* const keyUpdatedAtAccount = "sync/updatedAtAccount";
// "1" while a change of the library or of the mix settings has not reached the cloud: set with the
// change, removed once a push of it is answered (or refused for good), so that what was pending
// when the program quit goes up in its next run. Absent: nothing pending.
const char* const keyPendingLibrary = "sync/pendingLibrary";
const char* const keyPendingSettings = "sync/pendingSettings";

// The text the info line shows after a failed sync; cleared again by the next sync that succeeds.
juce::String syncFailureInfo()
{
    return zh("云端同步失败，已保存在本机");
}

// The text the info line shows while library pushes wait for a cloud library pull that failed and
// is tried again by itself.
juce::String syncWaitingInfo()
{
    return zh("云端同步等待中，稍后自动重试");
}

bool expired(const SyncResult& r)
{
    return r.code == 401 || r.httpStatus == 401;
}

// A failure that the same request would meet again: the service understood and refused it.
// No answer, a server error, a time-out answer or a rate limit are worth another try later.
bool refusedForGood(const SyncResult& r)
{
    return r.httpStatus >= 400 && r.httpStatus < 500 && r.httpStatus != 408 && r.httpStatus != 429;
}

// The account a login answer names, for the cloud timestamps.
std::string accountOf(const SyncResult& r)
{
    if (!r.user.id.empty())
        return "id:" + r.user.id;
    if (!r.user.email.empty())
        return "email:" + textFromUtf8(r.user.email).toLowerCase().toStdString();
    return {};
}

// Beat counts a cloud document may set.
constexpr int maxCloudBeats = 64;
} // namespace

const char* const MainComponent::defaultSyncBaseUrl = "https://sync.tovanel.app/api/";

//==================================================================================================
// Start-up

void MainComponent::startCloudSync()
{
    syncClient = std::make_unique<SyncClient>(userSettings->getValue(keyBaseUrl, defaultSyncBaseUrl));

    const std::string token = userSettings->getValue(keyToken).toStdString();
    const std::string email = userSettings->getValue(keyEmail).toStdString();
    const std::string nickname = userSettings->getValue(keyNickname).toStdString();
    libUpdatedAt = userSettings->getValue(keyLibUpdatedAt, "0").getLargeIntValue();
    setUpdatedAt = userSettings->getValue(keySetUpdatedAt, "0").getLargeIntValue();
    // Changes the cloud had not got when the last run ended; their time is long past, so they go at
    // the first chance.
    libraryDirty = userSettings->getBoolValue(keyPendingLibrary, false);
    settingsDirty = userSettings->getBoolValue(keyPendingSettings, false);

    // Nothing is asked of the service here: the stored token is taken on trust until it is used.
    if (!token.empty() && SyncClient::isValidToken(token))
    {
        syncClient->token = token;
        accountPanel.showLoggedIn(email, nickname);
        accountPanel.setSyncStatusText(zh("已恢复上次登录（token 未验证，同步时以服务端为准）"));
        // A library change kept from the last run waits for the cloud library (another machine may
        // have pushed since): the timer's first step pulls it, then the change goes up.
        if (libraryDirty)
        {
            libraryPullNeeded = true;
            libraryPullTakesAll = false;
        }
    }
    else
    {
        if (!token.empty())
        {
            // A stored token that could never be sent: as good as expired.
            userSettings->removeValue(keyToken);
            userSettings->saveIfNeeded();
        }
        accountPanel.showLoggedOut();
    }
    wireAccountPage();
}

void MainComponent::wireAccountPage()
{
    accountPanel.onSendCode = [this](const std::string& email)
    {
        accountPanel.setStatusText(zh("正在发送验证码…"));
        syncClient->sendCode(email,
                             counted(
                                 [this](SyncResult r)
                                 {
                                     accountPanel.setStatusText(r.ok ? zh("验证码已发送到邮箱，10 分钟内有效")
                                                                     : zh("发送失败：") + utf8(r.message));
                                 }));
    };
    accountPanel.onVerifyCode =
        [this](const std::string& email, const std::string& code, const std::string& nickname)
    {
        accountPanel.setStatusText(zh("正在登录…"));
        syncClient->verifyCode(email, code, nickname, counted([this](SyncResult r) { onLoginResult(r); }));
        accountPanel.clearPasswordFields();
    };
    accountPanel.onPasswordLogin = [this](const std::string& email, const std::string& password)
    {
        accountPanel.setStatusText(zh("正在登录…"));
        syncClient->passwordLogin(email, password, counted([this](SyncResult r) { onLoginResult(r); }));
        accountPanel.clearPasswordFields();
    };
    accountPanel.onResetPassword = [this](const std::string& email, const std::string& code,
                                          const std::string& newPassword, const std::string& confirmPassword)
    {
        accountPanel.setStatusText(zh("正在重置密码…"));
        syncClient->resetPassword(email, code, newPassword, confirmPassword,
                                  counted(
                                      [this](SyncResult r)
                                      {
                                          accountPanel.setStatusText(r.ok ? zh("密码已重置，请用新密码登录")
                                                                          : zh("重置失败：") +
                                                                                utf8(r.message));
                                      }));
        accountPanel.clearPasswordFields();
    };
    accountPanel.onSetPassword = [this](const std::string& currentPassword, const std::string& newPassword,
                                        const std::string& confirmPassword)
    {
        accountPanel.setStatusText(zh("正在设置密码…"));
        syncClient->setPassword(currentPassword, newPassword, confirmPassword,
                                counted(
                                    [this](SyncResult r) {
                                        accountPanel.setStatusText(r.ok ? zh("密码已设置")
                                                                        : zh("设置失败：") + utf8(r.message));
                                    }));
        accountPanel.clearPasswordFields();
    };
    accountPanel.onRename = [this](const std::string& nickname)
    {
        syncClient->updateNickname(
            nickname,
            counted(
                [this](SyncResult r)
                { accountPanel.setStatusText(r.ok ? zh("昵称已改") : zh("改名失败：") + utf8(r.message)); }));
    };
    accountPanel.onLogout = [this] { logoutNow(); };
    accountPanel.onSyncNow = [this] { syncNow(); };
}

//==================================================================================================
// Logins

void MainComponent::storeLogin(const SyncResult& result)
{
    userSettings->setValue(keyToken, utf8(result.token));
    userSettings->setValue(keyEmail, utf8(result.user.email));
    userSettings->setValue(keyNickname, utf8(result.user.nickname));
    userSettings->setValue(keyExpiresAt, juce::String(result.expiresAt));

    // The cloud timestamps describe one account's documents: for another account they mean nothing,
    // and comparing with them would take that account's library for newer or older than it is.
    const std::string account = accountOf(result);
    if (account.empty() || userSettings->getValue(keyUpdatedAtAccount).toStdString() != account)
    {
        setLibUpdatedAt(0);
        setSetUpdatedAt(0);
        userSettings->setValue(keyUpdatedAtAccount, utf8(account));
    }
    userSettings->saveIfNeeded();
}

void MainComponent::onLoginResult(const SyncResult& result)
{
    // The client keeps only a token it can send; an answer without one is no login.
    if (!result.ok || result.token.empty() || syncClient->token != result.token)
    {
        const juce::String why = !result.ok ? utf8(result.message) : zh("服务没有返回登录凭据");
        accountPanel.setStatusText(zh("登录失败：") + why);
        return;
    }
    ++loginGeneration;
    storeLogin(result);
    accountPanel.showLoggedIn(result.user.email, result.user.nickname);
    accountPanel.setStatusText(zh("登录成功，正在同步…"));
    firstSyncAfterLogin();
}

void MainComponent::logoutNow()
{
    // The login ends here, whatever the service answers and however long it takes: the logout
    // carries its own copy of the token, and drops only that one from the client when answered.
    syncClient->logout(counted([](SyncResult) {}));
    syncClient->token.clear();
    endLoginSync();

    for (const char* key : {keyToken, keyEmail, keyNickname, keyExpiresAt})
        userSettings->removeValue(key);
    userSettings->saveIfNeeded();
    accountPanel.showLoggedOut();
    accountPanel.setStatusText(zh("已退出登录，本地曲库保留"));
}

void MainComponent::onTokenExpired()
{
    syncClient->token.clear();
    endLoginSync();
    userSettings->removeValue(keyToken);
    userSettings->saveIfNeeded();
    accountPanel.showLoggedOut();
    accountPanel.setStatusText(zh("登录已过期，请重新登录（本地曲库不受影响）"));
}

void MainComponent::endLoginSync()
{
    ++loginGeneration;
    libraryPullNeeded = false;
    settingsPullPending = false;
    libraryPull = {};
    // Without a login nothing waits for the cloud any more.
    if (infoLabel.getText() == syncWaitingInfo())
        infoLabel.setText({}, juce::dontSendNotification);
}

//==================================================================================================
// Pulls

void MainComponent::pullCloudLibrary(
    std::function<void(const std::vector<TrackRecord>&, juce::int64)> onPulled, bool owed)
{
    const int generation = loginGeneration;
    if (owed)
        libraryPull.inFlight = true;
    syncClient->pullLibrary(counted(
        [this, generation, owed, onPulled = std::move(onPulled)](SyncResult r)
        {
            if (generation != loginGeneration)
                return;
            if (owed)
                libraryPull.inFlight = false;
            if (!r.ok)
            {
                if (expired(r))
                {
                    onTokenExpired();
                    return;
                }
                reportSyncFailure(zh("拉取云端曲库"));
                // As with pushes, an answer that would come again is not asked for in a loop: sync
                // now tries again.
                if (libraryPullNeeded && !refusedForGood(r))
                {
                    // Library pushes wait for this pull: it is tried again with the pushes'
                    // back-off, and the info line says that sync waits.
                    libraryPull.failures = juce::jmin(libraryPull.failures + 1, 30);
                    const double delay = retryDelaySeconds(libraryPull.failures);
                    libraryPull.retryAt = juce::Time::getCurrentTime() + juce::RelativeTime::seconds(delay);
                    infoLabel.setText(syncWaitingInfo(), juce::dontSendNotification);
                }
                return;
            }
            libraryPullNeeded = false;
            libraryPull.failures = 0;
            libraryPull.retryAt = juce::Time();
            juce::int64 cloudUpdatedAt = 0;
            const std::vector<TrackRecord> records = parseCloudLibrary(r.body, cloudUpdatedAt);
            onPulled(records, cloudUpdatedAt);
        }));
}

void MainComponent::pullCloudSettings(std::function<void(const juce::var&, juce::int64)> onPulled)
{
    const int generation = loginGeneration;
    syncClient->pullSettings(counted(
        [this, generation, onPulled = std::move(onPulled)](SyncResult r)
        {
            if (generation != loginGeneration)
                return;
            settingsPullPending = false;
            // A failed settings pull is ignored, 401 included: only library answers end a login.
            if (!r.ok)
                return;
            const juce::var body = parseOutsideJson(r.body);
            if (body.isObject())
                onPulled(body.getProperty("settings", {}), jsonInt64(body.getProperty("updatedAt", {})));
        }));
}

bool MainComponent::takeNewerCloudSettings(const juce::var& cloud, juce::int64 cloudUpdatedAt)
{
    // A change made here that the cloud has not seen yet wins over the cloud's copy.
    if (settingsDirty || !cloud.isObject() || cloudUpdatedAt <= setUpdatedAt)
        return false;
    applyCloudSettings(cloud);
    setSetUpdatedAt(cloudUpdatedAt);
    userSettings->saveIfNeeded();
    return true;
}

void MainComponent::firstSyncAfterLogin()
{
    // Until this login has seen the cloud library, a push could replace tracks that only the cloud
    // has: local changes wait for the pull.
    libraryPullNeeded = true;
    libraryPullTakesAll = true;
    libraryPull = {};
    settingsPullPending = true;

    pullLibraryBeforePushes();
    pullCloudSettings(
        [this](const juce::var& cloud, juce::int64 cloudUpdatedAt)
        {
            if (takeNewerCloudSettings(cloud, cloudUpdatedAt))
                return;
            auto* members = cloud.getDynamicObject();
            const bool cloudEmpty = members == nullptr || members->getProperties().isEmpty();
            if (settingsDirty || cloudEmpty)
                pushSettingsNow();
        });
}

void MainComponent::pullLibraryBeforePushes()
{
    const auto onPulled = [this, takeAll = libraryPullTakesAll](const std::vector<TrackRecord>& records,
                                                                juce::int64 cloudUpdatedAt)
    {
        if (takeAll && records.empty())
        {
            bool any = false;
            {
                auto lock = engineAdapter->lockTracks();
                any = !engineAdapter->tracks.empty();
            }
            if (any)
                pushLibraryNow();
        }
        // A login's first sync takes the cloud's tracks whatever their time; otherwise what the cloud
        // got since the last pull or push comes in, and the change waiting here goes up at the next tick.
        else if (!records.empty() && (takeAll || cloudUpdatedAt > libUpdatedAt) &&
                 !takeCloudLibrary(records, cloudUpdatedAt))
            return; // the failed save stays on the sync line
        noteSyncSucceeded();
        accountPanel.setSyncStatusText(zh("曲库已同步"));
    };
    pullCloudLibrary(onPulled, true);
}

void MainComponent::syncNow()
{
    accountPanel.setSyncStatusText(zh("正在同步…"));

    pullCloudLibrary(
        [this](const std::vector<TrackRecord>& records, juce::int64 cloudUpdatedAt)
        {
            if (!records.empty() && cloudUpdatedAt > libUpdatedAt && !takeCloudLibrary(records, cloudUpdatedAt))
                return; // not pushed: the list here is not what the file holds
            pushLibraryNow();
        });

    pullCloudSettings(
        [this](const juce::var& cloud, juce::int64 cloudUpdatedAt)
        {
            takeNewerCloudSettings(cloud, cloudUpdatedAt);
            pushSettingsNow();
        });
}

//==================================================================================================
// Pushes

void MainComponent::pushLibraryNow()
{
    if (libraryPush.inFlight)
    {
        // One at a time: this one goes as soon as the one on its way is answered.
        libraryDirty = true;
        libraryChangedAt = juce::Time();
        return;
    }
    libraryDirty = false;
    libraryPush.inFlight = true;
    const int generation = loginGeneration;
    syncClient->pushLibrary(
        engineAdapter->libraryToCloudJson(),
        counted([this, generation](SyncResult r) { onPushAnswered(true, generation, r); }));
}

void MainComponent::pushSettingsNow()
{
    if (settingsPush.inFlight)
    {
        settingsDirty = true;
        settingsChangedAt = juce::Time();
        return;
    }
    settingsDirty = false;
    settingsPush.inFlight = true;
    const int generation = loginGeneration;
    syncClient->pushSettings(settingsToJson(), counted([this, generation](SyncResult r)
                                                       { onPushAnswered(false, generation, r); }));
}

void MainComponent::onPushAnswered(bool library, int generation, const SyncResult& r)
{
    PushState& push = library ? libraryPush : settingsPush;
    bool& dirty = library ? libraryDirty : settingsDirty;
    juce::Time& changedAt = library ? libraryChangedAt : settingsChangedAt;
    const juce::Time now = juce::Time::getCurrentTime();
    push.inFlight = false;

    if (generation != loginGeneration)
    {
        // Sent under a login that has ended: whatever it says concerns neither this login nor its
        // timestamps. A change it failed to carry is still to be pushed.
        if (!r.ok)
        {
            dirty = true;
            changedAt = now;
        }
        storePendingMark(library);
        return;
    }
    if (r.ok)
    {
        push.failures = 0;
        push.retryAt = juce::Time();
        if (r.updatedAt > 0)
        {
            if (library)
                setLibUpdatedAt(r.updatedAt);
            else
                setSetUpdatedAt(r.updatedAt);
            userSettings->saveIfNeeded();
        }
        storePendingMark(library);
        noteSyncSucceeded();
        accountPanel.setSyncStatusText(library ? zh("曲库已同步到云端") : zh("设置已同步到云端"));
        return;
    }
    if (expired(r))
    {
        // The change it failed to carry goes up after the next login's first sync.
        dirty = true;
        changedAt = now;
        storePendingMark(library);
        onTokenExpired();
        return;
    }
    const juce::String what = library ? zh("推送曲库") : zh("推送设置");
    if (refusedForGood(r))
    {
        // The same document would be refused again: no retry loop. The next change or sync now
        // tries again.
        push.failures = 0;
        storePendingMark(library);
        accountPanel.setSyncStatusText(what + zh("失败：") + utf8(r.message) +
                                       zh("（已保存在本机，不自动重试）"));
        infoLabel.setText(syncFailureInfo(), juce::dontSendNotification);
        return;
    }
    reportSyncFailure(what);
    dirty = true;
    changedAt = now;
    storePendingMark(library);
    push.failures = juce::jmin(push.failures + 1, 30);
    push.retryAt = now + juce::RelativeTime::seconds(retryDelaySeconds(push.failures));
}

void MainComponent::storePendingMark(bool library)
{
    // A push on its way leaves the mark as it is: if the program quits before the answer, the
    // change goes up again in the next run.
    const char* const key = library ? keyPendingLibrary : keyPendingSettings;
    const bool pending = library ? libraryDirty : settingsDirty;
    if (userSettings->getBoolValue(key, false) == pending)
        return;
    if (pending)
        userSettings->setValue(key, true);
    else
        userSettings->removeValue(key);
    userSettings->saveIfNeeded();
}

double MainComponent::retryDelaySeconds(int failures)
{
    // 2, 4, 8, 16, 32, then every 60 seconds.
    return juce::jmin(60.0, 2.0 * std::pow(2.0, juce::jmax(0, failures - 1)));
}

void MainComponent::pushPendingChanges(juce::Time now)
{
    // Without a login nothing goes out, and nothing is forgotten: the change is pushed after the
    // next login's first sync.
    if (syncClient == nullptr || syncClient->token.empty())
        return;
    // The pull that library pushes wait for: again once a failed one's delay is over, or for the
    // first time for a change kept from the last run.
    if (libraryPullNeeded && !libraryPull.inFlight && now >= libraryPull.retryAt)
        pullLibraryBeforePushes();
    const auto due = [&now](bool dirty, juce::Time changedAt, const PushState& push)
    {
        return dirty && now - changedAt > juce::RelativeTime::seconds(1.0) && !push.inFlight &&
               now >= push.retryAt;
    };

    if (!libraryPullNeeded && due(libraryDirty, libraryChangedAt, libraryPush))
        pushLibraryNow();
    if (!settingsPullPending && due(settingsDirty, settingsChangedAt, settingsPush))
        pushSettingsNow();
}

void MainComponent::markLibraryChanged()
{
    libraryDirty = true;
    storePendingMark(true);
    // Timed after the settings file is written: the push goes a full second after the change.
    libraryChangedAt = juce::Time::getCurrentTime();
}

void MainComponent::markSettingsChanged()
{
    settingsDirty = true;
    storePendingMark(false);
    // Timed after the settings file is written: the push goes a full second after the change.
    settingsChangedAt = juce::Time::getCurrentTime();
}

//==================================================================================================
// Reports

void MainComponent::reportSyncFailure(const juce::String& what)
{
    accountPanel.setSyncStatusText(what + zh("失败，已保存在本机，稍后重试"));
    infoLabel.setText(syncFailureInfo(), juce::dontSendNotification);
}

void MainComponent::noteSyncSucceeded()
{
    const juce::String info = infoLabel.getText();
    if (info != syncFailureInfo() && info != syncWaitingInfo())
        return;
    // While library pushes still wait for a pull that failed, that is what the line says.
    const bool waiting = libraryPullNeeded && libraryPull.failures > 0;
    infoLabel.setText(waiting ? syncWaitingInfo() : juce::String(), juce::dontSendNotification);
}

void MainComponent::setLibUpdatedAt(juce::int64 value)
{
    libUpdatedAt = value;
    userSettings->setValue(keyLibUpdatedAt, juce::String(value));
}

void MainComponent::setSetUpdatedAt(juce::int64 value)
{
    setUpdatedAt = value;
    userSettings->setValue(keySetUpdatedAt, juce::String(value));
}

SyncCallback MainComponent::counted(SyncCallback handler)
{
    ++syncRequestsOutstanding;
    return [this, handler = std::move(handler)](SyncResult result)
    {
        --syncRequestsOutstanding;
        handler(std::move(result));
    };
}

juce::File MainComponent::libraryFileInUse() const
{
    // The file the library was loaded from at start (the same as EngineAdapter::libraryFile()).
    return engineAdapter->libraryPath.getFullPathName().isNotEmpty() ? engineAdapter->libraryPath
                                                                     : EngineAdapter::libraryFile();
}

//==================================================================================================
// The cloud forms

juce::String MainComponent::settingsToJson() const
{
    const MixSettings& mix = engineAdapter->mixSettings;
    auto* object = new juce::DynamicObject();
    object->setProperty("transitionType", utf8(mix.transitionType));
    object->setProperty("autoDJ", mix.autoDJ);
    object->setProperty("pitchLock", mix.pitchLock);
    object->setProperty("preBeats", mix.preBeats);
    object->setProperty("postBeats", mix.postBeats);
    return juce::JSON::toString(juce::var(object), false, 15);
}

void MainComponent::applyCloudSettings(const juce::var& settings)
{
    if (!settings.isObject())
        return;
    MixSettings mix = engineAdapter->mixSettings;

    // Only values this program knows are taken; anything else leaves the local value.
    const juce::var type = settings.getProperty("transitionType", {});
    sarvel::TransitionType parsed{};
    if (type.isString() && sarvel::parseTransitionType(type.toString().toStdString(), parsed))
        mix.transitionType = type.toString().toStdString();
    for (const auto& [key, field] : {std::pair<const char*, bool*>{"autoDJ", &mix.autoDJ},
                                     std::pair<const char*, bool*>{"pitchLock", &mix.pitchLock}})
    {
        const juce::var value = settings.getProperty(key, {});
        if (value.isBool())
            *field = static_cast<bool>(value);
    }
    for (const auto& [key, field] : {std::pair<const char*, int*>{"preBeats", &mix.preBeats},
                                     std::pair<const char*, int*>{"postBeats", &mix.postBeats}})
    {
        const juce::var value = settings.getProperty(key, {});
        if (value.isInt() && static_cast<int>(value) >= 0 && static_cast<int>(value) <= maxCloudBeats)
            *field = static_cast<int>(value);
    }

    engineAdapter->setMixSettings(mix);
    settingsPanel.setMixSettings(mix);
    saveMixSettings();
}

std::vector<TrackRecord> MainComponent::parseCloudLibrary(const juce::String& text,
                                                          juce::int64& updatedAt) const
{
    return tracksFromCloudJson(text, updatedAt);
}

bool MainComponent::takeCloudLibrary(const std::vector<TrackRecord>& records, juce::int64 cloudUpdatedAt)
{
    if (!applyCloudLibrary(records))
        return false;
    setLibUpdatedAt(cloudUpdatedAt);
    userSettings->saveIfNeeded();
    return true;
}

bool MainComponent::applyCloudLibrary(const std::vector<TrackRecord>& records)
{
    const auto [added, updated] = engineAdapter->mergeCloudTracks(records);
    const juce::File file = libraryFileInUse();
    const bool saved = !libraryWriteBlocked && engineAdapter->saveLibrary(file);

    queuePanel.refreshList();
    followCalibrationTrack();
    refreshDecks();
    if (isPlaybackActive())
        rebuildPending = true;
    else if (!startupRebuildPending)
        engineAdapter->stopAndRebuild();

    juce::String line;
    line << zh("云端曲库已拉取：新增 ") << added << zh(" 首，更新 ") << updated << zh(" 首");
    if (!saved)
    {
        line << zh("；保存到本机失败");
        infoLabel.setText(zh("曲库保存失败：") + file.getFullPathName(), juce::dontSendNotification);
    }
    accountPanel.setSyncStatusText(line);
    return saved;
}
} // namespace tovanel
