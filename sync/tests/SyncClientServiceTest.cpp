/*
 * Runs the client against the real sync service started in this process on loopback, across whole
 * account flows: code sign-up, password set and login, profile edits, library and settings round
 * trips, revocation on logout, expiry of a login, queued logouts and file-name filtering. StandIn
 * owns the service and an atomic clock that the service reads through a callback, so a test can
 * move time forward by adding to the clock. loginByCode reads back the code the service recorded,
 * since sending codes is a no-op here.
 */
#include "SyncTestSupport.h"

#include "tovanel/CloudLibrary.h"

#include "syncservice/SyncService.h"

#include <atomic>
#include <future>
#include <memory>
#include <vector>

using namespace tovanel;
using namespace tovanel::testsupport;

namespace
{
// The stand-in service, in this process on a free loopback port, with a clock the test moves.
struct StandIn
{
    StandIn()
    {
        syncservice::Options options;
        options.passwordIterations = 1000; // quick logins in tests
        // The lambda captures this; service is declared after clock, so it is destroyed first and
        // never reads a clock that is gone.
        options.clockMs = [this] { return clock.load(); };
        // No message goes out; tests read the code back through lastCode.
        options.sendCode = [](const std::string&, const std::string&) {};
        service = std::make_unique<syncservice::SyncService>(options);
        std::string error;
        // A failed start is reported with its error text, but construction goes on.
        EXPECT_TRUE(service->start(error)) << error;
    }

    std::atomic<std::int64_t> clock{1'765'000'000'000};
    std::unique_ptr<syncservice::SyncService> service;
};

std::string tokenOf(ClientOnMessageThread& client)
{
    std::string token;
    client.with([&](SyncClient& s) { token = s.token; });
    return token;
}

SyncResult loginByCode(StandIn& standIn, ClientOnMessageThread& client, const std::string& email,
                       const std::string& nickname = "")
{
    EXPECT_TRUE(client.call([&](SyncClient& s, SyncCallback cb) { s.sendCode(email, cb); }).ok);
    // With no recorded code, verification is tried with "", which the test's checks then reject.
    const std::string code = standIn.service->lastCode(email).value_or("");
    return client.call([&](SyncClient& s, SyncCallback cb) { s.verifyCode(email, code, nickname, cb); });
}
} // namespace

// The whole road of an account against the real stand-in over loopback.
TEST(SyncAgainstStandIn, SignUpPasswordProfileDocumentsAndLogout)
{
    StandIn standIn;
    ClientOnMessageThread client(standIn.service->baseUrl());

    const SyncResult login = loginByCode(standIn, client, "mia@example.com", "Mia");
    ASSERT_TRUE(login.ok) << login.message;
    EXPECT_FALSE(login.token.empty());
    // A successful login stores its token in the client as well as returning it.
    EXPECT_EQ(tokenOf(client), login.token); // the wrapper kept it
    EXPECT_GT(login.expiresAt, standIn.clock.load());
    EXPECT_EQ(login.user.email, "mia@example.com");
    EXPECT_EQ(login.user.nickname, "Mia");

    EXPECT_FALSE(client.call([](SyncClient& s, SyncCallback cb) { s.passwordStatus(cb); }).hasPassword);
    EXPECT_TRUE(
        client
            .call([](SyncClient& s, SyncCallback cb) { s.setPassword("", "s3cret-pass", "s3cret-pass", cb); })
            .ok);
    EXPECT_TRUE(client.call([](SyncClient& s, SyncCallback cb) { s.passwordStatus(cb); }).hasPassword);
    const SyncResult wrong = client.call([](SyncClient& s, SyncCallback cb)
                                         { s.passwordLogin("mia@example.com", "nope-nope", cb); });
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.message, "wrong e-mail or password");
    // A refused login leaves the token that was held before it.
    EXPECT_EQ(tokenOf(client), login.token); // a failed login keeps the token
    const SyncResult byPassword = client.call([](SyncClient& s, SyncCallback cb)
                                              { s.passwordLogin("mia@example.com", "s3cret-pass", cb); });
    ASSERT_TRUE(byPassword.ok);
    EXPECT_EQ(tokenOf(client), byPassword.token);

    EXPECT_TRUE(client.call([](SyncClient& s, SyncCallback cb) { s.updateNickname("Mia B", cb); }).ok);
    EXPECT_EQ(client.call([](SyncClient& s, SyncCallback cb) { s.fetchMe(cb); }).user.nickname, "Mia B");

    // Library and settings: push, pull, and "updatedAt" grows with every push.
    const juce::String library = R"({"tracks":[{"id":"a.mp3","fileName":"a.mp3","bpm":128}],"playlists":[]})";
    const SyncResult push1 = client.call([&](SyncClient& s, SyncCallback cb) { s.pushLibrary(library, cb); });
    const SyncResult push2 = client.call([&](SyncClient& s, SyncCallback cb) { s.pushLibrary(library, cb); });
    ASSERT_TRUE(push1.ok && push2.ok);
    EXPECT_GT(push1.updatedAt, 0);
    // Each push must get a larger updatedAt than the one before, even with an identical body.
    EXPECT_GT(push2.updatedAt, push1.updatedAt);
    const SyncResult pulled = client.call([](SyncClient& s, SyncCallback cb) { s.pullLibrary(cb); });
    ASSERT_TRUE(pulled.ok);
    juce::int64 updatedAt = 0;
    // Fills updatedAt from the pulled document, so it can be compared with the last push.
    const auto tracks = tracksFromCloudJson(pulled.body, updatedAt);
    EXPECT_EQ(updatedAt, push2.updatedAt);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_DOUBLE_EQ(tracks[0].bpm, 128.0);

    const SyncResult settingsPush =
        client.call([](SyncClient& s, SyncCallback cb)
                    { s.pushSettings("{\r\n  \"autoDJ\": true,\r\n  \"preBeats\": 6\r\n}", cb); });
    ASSERT_TRUE(settingsPush.ok) << settingsPush.message;
    const SyncResult settings = client.call([](SyncClient& s, SyncCallback cb) { s.pullSettings(cb); });
    ASSERT_TRUE(settings.ok);
    EXPECT_EQ(settings.updatedAt, settingsPush.updatedAt);
    const juce::var parsed = juce::JSON::parse(settings.body);
    EXPECT_TRUE(static_cast<bool>(parsed["settings"]["autoDJ"]));

    // Logout clears the token and the service revokes it: the old token now gets 401.
    const std::string old = tokenOf(client);
    EXPECT_TRUE(client.call([](SyncClient& s, SyncCallback cb) { s.logout(cb); }).ok);
    EXPECT_EQ(tokenOf(client), "");
    // Puts the revoked token back so the next pull shows that the service no longer accepts it.
    client.with([&](SyncClient& s) { s.token = old; });
    const SyncResult after = client.call([](SyncClient& s, SyncCallback cb) { s.pullLibrary(cb); });
    EXPECT_FALSE(after.ok);
    EXPECT_EQ(after.httpStatus, 401);
    EXPECT_EQ(after.code, 401);
}

TEST(SyncAgainstStandIn, ExpiredLoginGets401)
{
    StandIn standIn;
    ClientOnMessageThread client(standIn.service->baseUrl());
    ASSERT_TRUE(loginByCode(standIn, client, "ned@example.com").ok);
    EXPECT_TRUE(client.call([](SyncClient& s, SyncCallback cb) { s.pullSettings(cb); }).ok);
    // Moves the clock forward 31 days (31 × 24 × 3600 × 1000 = 2,678,400,000 ms); the test expects
    // this to outlast the login.
    standIn.clock += 31LL * 24 * 3600 * 1000;
    const SyncResult r =
        client.call([](SyncClient& s, SyncCallback cb) { s.pushLibrary("{\"tracks\":[]}", cb); });
    EXPECT_EQ(r.httpStatus, 401);
    EXPECT_EQ(r.code, 401);
}

// Logouts asked for in quick succession, the second before the first is answered: each revokes the
// token held when it was asked for, and a login made meanwhile keeps its own.
TEST(SyncAgainstStandIn, QueuedLogoutsRevokeTheirOwnTokens)
{
    StandIn standIn;
    ClientOnMessageThread client(standIn.service->baseUrl());
    const SyncResult signUp = loginByCode(standIn, client, "kit@example.com", "Kit");
    ASSERT_TRUE(signUp.ok) << signUp.message;
    ASSERT_TRUE(
        client.call([](SyncClient& s, SyncCallback cb) { s.setPassword("", "kit-pass-1", "kit-pass-1", cb); })
            .ok);
    // Three tokens in all: the one from sign-up, then one from each of two password logins.
    std::vector<std::string> tokens{signUp.token};
    for (int i = 0; i < 2; ++i)
    {
        const SyncResult login = client.call([](SyncClient& s, SyncCallback cb)
                                             { s.passwordLogin("kit@example.com", "kit-pass-1", cb); });
        ASSERT_TRUE(login.ok) << login.message;
        tokens.push_back(login.token);
    }

    // As logins would leave it: each token is held when its logout is asked for.
    auto first = std::make_shared<std::promise<SyncResult>>();
    auto second = std::make_shared<std::promise<SyncResult>>();
    client.with(
        [&](SyncClient& s)
        {
            // The token changes between the two logout calls, so each logout must take the token
            // held when it is called; tokens[2] is left held, as a later login would leave it.
            s.token = tokens[0];
            s.logout([first](SyncResult r) { first->set_value(std::move(r)); });
            s.token = tokens[1];
            s.logout([second](SyncResult r) { second->set_value(std::move(r)); });
            s.token = tokens[2];
        });
    auto firstAnswer = first->get_future();
    auto secondAnswer = second->get_future();
    // The 60-second bound turns a lost callback into a failure instead of a hang.
    ASSERT_EQ(firstAnswer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(secondAnswer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(firstAnswer.get().ok);
    EXPECT_TRUE(secondAnswer.get().ok);
    // The token set after both logouts survives their answers.
    EXPECT_EQ(tokenOf(client), tokens[2]);

    // A separate client probes each token, so the first client's held token is left untouched.
    ClientOnMessageThread probe(standIn.service->baseUrl());
    for (int i = 0; i < 3; ++i)
    {
        probe.with([&](SyncClient& s) { s.token = tokens[static_cast<std::size_t>(i)]; });
        const SyncResult r = probe.call([](SyncClient& s, SyncCallback cb) { s.pullSettings(cb); });
        EXPECT_EQ(r.httpStatus, i < 2 ? 401 : 200) << "token " << i;
    }
}

// Hostile and emoji file names on a round trip through the service: the emoji name comes back
// the same, the hostile ones are never taken in.
TEST(SyncAgainstStandIn, FileNamesRoundTrip)
{
    StandIn standIn;
    ClientOnMessageThread client(standIn.service->baseUrl());
    ASSERT_TRUE(loginByCode(standIn, client, "oli@example.com").ok);
    // Holds an emoji written as a surrogate-pair escape, two parent-directory paths, a Windows
    // path and a name with an accented letter.
    const juce::String library = juce::String::fromUTF8(
        "{\"tracks\":[{\"fileName\":\"\\ud83c\\udfb5 song.mp3\"},{\"fileName\":\"../../.bashrc\"},"
        "{\"fileName\":\"C:\\\\Windows\\\\x.mp3\"},{\"fileName\":\"..\"},{\"fileName\":\"ok "
        "\xc3\xa9.flac\"}],"
        "\"playlists\":[]}");
    ASSERT_TRUE(client.call([&](SyncClient& s, SyncCallback cb) { s.pushLibrary(library, cb); }).ok);
    const SyncResult pulled = client.call([](SyncClient& s, SyncCallback cb) { s.pullLibrary(cb); });
    juce::int64 updatedAt = 0;
    const auto tracks = tracksFromCloudJson(pulled.body, updatedAt);
    // After the round trip only the emoji name and the accented name remain, in that order.
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].fileName, "\xf0\x9f\x8e\xb5 song.mp3");
    EXPECT_EQ(tracks[1].fileName, "ok \xc3\xa9.flac");
}
