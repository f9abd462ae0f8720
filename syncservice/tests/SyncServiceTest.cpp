#include "syncservice/SyncService.h"

#include "sarvel/json.h"

#include <httplib.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace syncservice;

namespace
{
std::filesystem::path scratchFile(const std::string& name)
{
    const char* root = std::getenv("TOVANEL_TEST_OUTPUT");
    std::filesystem::path folder = root != nullptr ? root : std::filesystem::temp_directory_path();
    folder /= "syncservice";
    std::filesystem::create_directories(folder);
    const auto file = folder / name;
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(file.string() + suffix);
    return file;
}

sarvel::JsonValue parse(const std::string& text)
{
    sarvel::JsonValue v;
    std::string error;
    EXPECT_TRUE(sarvel::parseJson(text, v, error)) << error << ": " << text;
    return v;
}

std::string str(const sarvel::JsonValue& v, const char* key)
{
    const sarvel::JsonValue* m = v.find(key);
    return m != nullptr ? m->str : std::string();
}

double num(const sarvel::JsonValue& v, const char* key)
{
    const sarvel::JsonValue* m = v.find(key);
    return m != nullptr ? m->number : -1.0;
}

// A running service with a clock the test moves, and a client of it.
struct Fixture
{
    explicit Fixture(const std::string& database = ":memory:")
    {
        Options options;
        options.databasePath = database;
        options.passwordIterations = 1000; // the tests' logins stay quick; the default is 310,000
        options.clockMs = [this] { return clock.load(); };
        options.sendCode = [](const std::string&, const std::string&) {};
        service = std::make_unique<SyncService>(options);
        std::string error;
        EXPECT_TRUE(service->start(error)) << error;
        client = std::make_unique<httplib::Client>("127.0.0.1", service->port());
    }

    httplib::Result post(const std::string& path, const std::string& body, const std::string& token = {})
    {
        httplib::Headers headers;
        if (!token.empty())
            headers.emplace("Authorization", "Bearer " + token);
        return client->Post(("/api/" + path).c_str(), headers, body, "application/json");
    }

    httplib::Result get(const std::string& path, const std::string& token)
    {
        return client->Get(("/api/" + path).c_str(), {{"Authorization", "Bearer " + token}});
    }

    // Signs up (or in) by code; returns the token.
    std::string login(const std::string& email)
    {
        EXPECT_EQ(post("auth/send-code", "{\"email\":\"" + email + "\"}")->status, 200);
        const auto code = service->lastCode(email);
        EXPECT_TRUE(code.has_value());
        const auto res =
            post("auth/verify", "{\"email\":\"" + email + "\",\"code\":\"" + code.value_or("") + "\"}");
        EXPECT_EQ(res->status, 200);
        return str(parse(res->body), "token");
    }

    std::atomic<std::int64_t> clock{1'700'000'000'000};
    std::unique_ptr<SyncService> service;
    std::unique_ptr<httplib::Client> client;
};
} // namespace

TEST(SyncService, CodeSignUpGivesAnAccountAndALongRandomToken)
{
    Fixture f;
    const std::string token = f.login("ann@example.com");
    EXPECT_GE(token.size(), 22u); // 256 random bits in base64url
    const auto me = f.get("auth/me", token);
    ASSERT_EQ(me->status, 200);
    const sarvel::JsonValue v = parse(me->body);
    EXPECT_EQ(num(v, "code"), 0);
    EXPECT_EQ(str(*v.find("user"), "email"), "ann@example.com");
    EXPECT_EQ(str(*v.find("user"), "nickname"), "ann");
    EXPECT_NE(f.login("ann@example.com"), token);
}

TEST(SyncService, CodesAreSixDigitsAndLockOutAfterFiveWrongAttempts)
{
    Fixture f;
    ASSERT_EQ(f.post("auth/send-code", R"({"email":"bo@example.com"})")->status, 200);
    const std::string code = f.service->lastCode("bo@example.com").value();
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
    const std::string wrong = code == "000000" ? "111111" : "000000";
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(f.post("auth/verify", R"({"email":"bo@example.com","code":")" + wrong + "\"}")->status,
                  400);
    const auto locked = f.post("auth/verify", R"({"email":"bo@example.com","code":")" + code + "\"}");
    EXPECT_EQ(locked->status, 429);
    EXPECT_EQ(num(parse(locked->body), "code"), 429);
}

TEST(SyncService, CodesExpireAfterTenMinutes)
{
    Fixture f;
    ASSERT_EQ(f.post("auth/send-code", R"({"email":"cy@example.com"})")->status, 200);
    const std::string code = f.service->lastCode("cy@example.com").value();
    f.clock += 10 * 60 * 1000;
    EXPECT_EQ(f.post("auth/verify", R"({"email":"cy@example.com","code":")" + code + "\"}")->status, 400);
}

// 401 for a missing, unknown, revoked or expired token on every authenticated path.
TEST(SyncService, AuthenticatedPathsRefuseBadTokens)
{
    Fixture f;
    const std::string token = f.login("di@example.com");
    const std::string revoked = f.login("di@example.com");
    ASSERT_EQ(f.post("auth/logout", "{}", revoked)->status, 200);
    const std::string expired = f.login("di@example.com");
    for (const char* path : {"auth/me", "auth/password-status", "library", "settings"})
    {
        EXPECT_EQ(f.client->Get((std::string("/api/") + path).c_str())->status, 401) << path;
        EXPECT_EQ(f.get(path, "unknown")->status, 401) << path;
        EXPECT_EQ(f.get(path, revoked)->status, 401) << path;
        EXPECT_EQ(f.get(path, token)->status, 200) << path;
    }
    f.clock += 30LL * 24 * 3600 * 1000;
    EXPECT_EQ(f.get("library", expired)->status, 401);
    EXPECT_EQ(f.post("library", R"({"tracks":[]})", expired)->status, 401);
    EXPECT_EQ(f.post("settings", R"({"settings":{}})", expired)->status, 401);
}

TEST(SyncService, PasswordsAreStoredOnlyAsSaltedHashes)
{
    const auto file = scratchFile("passwords.db");
    const std::string password = "correct horse battery staple";
    {
        Fixture f(file.string());
        const std::string token = f.login("ed@example.com");
        ASSERT_EQ(f.post("auth/password-set",
                         R"({"newPassword":")" + password + R"(","confirmPassword":")" + password + "\"}",
                         token)
                      ->status,
                  200);
        EXPECT_EQ(
            f.post("auth/password-login", R"({"email":"ed@example.com","password":"wrong one"})")->status,
            401);
        const auto ok =
            f.post("auth/password-login", R"({"email":"ed@example.com","password":")" + password + "\"}");
        EXPECT_EQ(ok->status, 200);
        EXPECT_FALSE(str(parse(ok->body), "token").empty());
        // Changing it needs the current one.
        EXPECT_EQ(f.post("auth/password-set",
                         R"({"newPassword":"another one","confirmPassword":"another one"})", token)
                      ->status,
                  400);
    }
    for (const char* suffix : {"", "-wal"})
    {
        std::ifstream in(file.string() + suffix, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        EXPECT_EQ(bytes.str().find(password), std::string::npos) << suffix;
        EXPECT_EQ(bytes.str().find("battery"), std::string::npos) << suffix;
    }
}

TEST(SyncService, DocumentsComeBackWithStrictlyIncreasingUpdatedAt)
{
    Fixture f;
    const std::string token = f.login("fy@example.com");
    const sarvel::JsonValue empty = parse(f.get("library", token)->body);
    EXPECT_EQ(num(empty, "updatedAt"), 0);
    EXPECT_EQ(empty.find("tracks")->items.size(), 0u);

    const std::string library = R"({"tracks":[{"fileName":"a.mp3","bpm":128.123456789}],"playlists":[]})";
    const double first = num(parse(f.post("library", library, token)->body), "updatedAt");
    const double second = num(parse(f.post("library", library, token)->body), "updatedAt"); // same ms
    EXPECT_GT(second, first);
    const std::string pulled = f.get("library", token)->body;
    EXPECT_NE(pulled.find("128.123456789"), std::string::npos); // stored as sent
    EXPECT_EQ(num(parse(pulled), "updatedAt"), second);
    EXPECT_EQ(num(parse(pulled), "code"), 0);

    EXPECT_EQ(parse(f.get("settings", token)->body).find("settings")->members.size(), 0u);
    const double s =
        num(parse(f.post("settings", R"({"settings":{"autoDJ":true}})", token)->body), "updatedAt");
    const sarvel::JsonValue settings = parse(f.get("settings", token)->body);
    EXPECT_EQ(num(settings, "updatedAt"), s);
    EXPECT_TRUE(settings.find("settings")->find("autoDJ")->boolean);
}

TEST(SyncService, RefusesMalformedAndOversizedBodies)
{
    Fixture f;
    const std::string token = f.login("gu@example.com");
    const auto malformed = f.post("library", "{\"tracks\":[", token);
    EXPECT_EQ(malformed->status, 400);
    EXPECT_NE(str(parse(malformed->body), "message").find("malformed JSON"), std::string::npos);
    EXPECT_EQ(f.post("library", R"({"playlists":[]})", token)->status, 400);
    EXPECT_EQ(f.post("settings", R"({"settings":"x"})", token)->status, 400);
    const std::string huge = "{\"tracks\":[],\"pad\":\"" + std::string(9 * 1024 * 1024, 'x') + "\"}";
    EXPECT_EQ(f.post("library", huge, token)->status, 413);
    // Text that looks like SQL is only ever data.
    EXPECT_EQ(f.post("auth/send-code", R"({"email":"x');DROP/**/TABLE/**/accounts;--@example.com"})")->status,
              200);
    EXPECT_EQ(f.get("auth/me", token)->status, 200);
}

// Two clients pushing at once leave one of the documents whole.
TEST(SyncService, ConcurrentPushesLeaveOneWholeDocument)
{
    Fixture f;
    const std::string token = f.login("ha@example.com");
    const auto document = [](char fill)
    {
        std::string tracks;
        for (int i = 0; i < 2000; ++i)
            tracks += std::string(i == 0 ? "" : ",") + "{\"fileName\":\"" + std::string(40, fill) + "\"}";
        return "{\"tracks\":[" + tracks + "],\"playlists\":[]}";
    };
    const std::string a = document('a');
    const std::string b = document('b');
    std::vector<std::thread> pushers;
    for (const std::string* doc : {&a, &b})
        pushers.emplace_back(
            [&f, doc, token]
            {
                httplib::Client c("127.0.0.1", f.service->port());
                for (int i = 0; i < 10; ++i)
                    EXPECT_EQ(c.Post("/api/library", {{"Authorization", "Bearer " + token}}, *doc,
                                     "application/json")
                                  ->status,
                              200);
            });
    for (auto& t : pushers)
        t.join();
    const sarvel::JsonValue pulled = parse(f.get("library", token)->body);
    const auto& tracks = pulled.find("tracks")->items;
    ASSERT_EQ(tracks.size(), 2000u);
    const std::string firstName = str(tracks.front(), "fileName");
    for (const auto& t : tracks)
        EXPECT_EQ(str(t, "fileName"), firstName);
}
