/*
 * Tests the sync service end to end over HTTP on loopback. Fixture starts a SyncService with a
 * clock the test moves and a code sender that does nothing, and it logs in by reading codes back
 * through lastCode. RawConnection and rawRequest write requests byte by byte from a chosen 127.x
 * source address and parse answers by hand, for the framing, rate-limit and connection-limit
 * cases. Other tests spawn the built program, or open the SQLite file between two fixtures to
 * plant data the way an earlier version stored it, then check how a new service reads it.
 */
#include "syncservice/SyncService.h"

#include "sarvel/json.h"

#include <httplib.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

using namespace syncservice;

namespace
{
// Returns a path under TOVANEL_TEST_OUTPUT, or under the temp directory when that is unset. It
// first deletes the database and its -wal and -shm files, so a file-backed test never starts from
// an earlier run's data.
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
    // EXPECT rather than ASSERT lets the test go on with an empty value, so a bad body shows up as
    // this message plus the later checks that fail.
    EXPECT_TRUE(sarvel::parseJson(text, v, error)) << error << ": " << text;
    return v;
}

std::string str(const sarvel::JsonValue& v, const char* key)
{
    const sarvel::JsonValue* m = v.find(key);
    // A missing key gives an empty string here and -1 in num, so it fails a comparison instead of
    // dereferencing null; -1 also differs from an updatedAt of 0.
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
    // adjust runs after the defaults are set, so a test can override any of them, such as the
    // iteration count or the header timeout.
    explicit Fixture(const std::string& database = ":memory:", const std::function<void(Options&)>& adjust = {})
    {
        Options options;
        options.databasePath = database;
        options.passwordIterations = 1000; // the tests' logins stay quick; the default is 310,000
        // Server threads call this while the test thread moves the clock, which is why the clock
        // is atomic.
        options.clockMs = [this] { return clock.load(); };
        // Codes are sent nowhere; tests read them back through lastCode instead.
        options.sendCode = [](const std::string&, const std::string&) {};
        if (adjust)
            adjust(options);
        service = std::make_unique<SyncService>(options);
        std::string error;
        EXPECT_TRUE(service->start(error)) << error;
        // port() is read only after start, once the service is listening.
        client = std::make_unique<httplib::Client>("127.0.0.1", service->port());
    }

    httplib::Result post(const std::string& path, const std::string& body, const std::string& token = {})
    {
        httplib::Headers headers;
        if (!token.empty())
            headers.emplace("Authorization", "Bearer " + token);
        // Every path is under /api/. An empty token sends no Authorization header at all.
        return client->Post(("/api/" + path).c_str(), headers, body, "application/json");
    }

    httplib::Result get(const std::string& path, const std::string& token)
    {
        // Unlike post, this always sends the header, so an empty token would send a bare "Bearer
        // ". Tests that need no header at all call client->Get directly.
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

    // Milliseconds; tests move it forward by whole durations, e.g. 10 * 60 * 1000 for ten minutes.
    // It is declared before service, so it is destroyed after the service whose clockMs reads it.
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
    // The test expects the nickname to default to the part of the address before the @.
    EXPECT_EQ(str(*v.find("user"), "nickname"), "ann");
    // Each login issues a new token, even for the same account.
    EXPECT_NE(f.login("ann@example.com"), token);
}

TEST(SyncService, CodesAreSixDigitsAndLockOutAfterFiveWrongAttempts)
{
    Fixture f;
    ASSERT_EQ(f.post("auth/send-code", R"({"email":"bo@example.com"})")->status, 200);
    const std::string code = f.service->lastCode("bo@example.com").value();
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
    // Picks a wrong code that can never equal the right one.
    const std::string wrong = code == "000000" ? "111111" : "000000";
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(f.post("auth/verify", R"({"email":"bo@example.com","code":")" + wrong + "\"}")->status,
                  400);
    // After five wrong tries, even the right code is refused with 429: the lock wins over a
    // correct code.
    const auto locked = f.post("auth/verify", R"({"email":"bo@example.com","code":")" + code + "\"}");
    EXPECT_EQ(locked->status, 429);
    EXPECT_EQ(num(parse(locked->body), "code"), 429);
}

TEST(SyncService, CodesExpireAfterTenMinutes)
{
    Fixture f;
    ASSERT_EQ(f.post("auth/send-code", R"({"email":"cy@example.com"})")->status, 200);
    const std::string code = f.service->lastCode("cy@example.com").value();
    // Exactly ten minutes later, the code already counts as expired.
    f.clock += 10 * 60 * 1000;
    EXPECT_EQ(f.post("auth/verify", R"({"email":"cy@example.com","code":")" + code + "\"}")->status, 400);
}

// 401 for a missing, unknown, revoked or expired token on every authenticated path.
TEST(SyncService, AuthenticatedPathsRefuseBadTokens)
{
    Fixture f;
    const std::string token = f.login("di@example.com");
    // Three tokens for one account. revoked is logged out, expired is used only after the clock
    // passes 30 days, and token stays good for the 200 checks.
    const std::string revoked = f.login("di@example.com");
    ASSERT_EQ(f.post("auth/logout", "{}", revoked)->status, 200);
    const std::string expired = f.login("di@example.com");
    for (const char* path : {"auth/me", "auth/password-status", "library", "settings"})
    {
        // Sent through the client directly, so no Authorization header is present at all.
        EXPECT_EQ(f.client->Get((std::string("/api/") + path).c_str())->status, 401) << path;
        EXPECT_EQ(f.get(path, "unknown")->status, 401) << path;
        EXPECT_EQ(f.get(path, revoked)->status, 401) << path;
        EXPECT_EQ(f.get(path, token)->status, 200) << path;
    }
    // 30LL keeps the product, 2,592,000,000 ms, from overflowing a 32-bit int.
    f.clock += 30LL * 24 * 3600 * 1000;
    // Every token is now 30 days old; expired is the one tried, on the read path and on both write
    // paths.
    EXPECT_EQ(f.get("library", expired)->status, 401);
    EXPECT_EQ(f.post("library", R"({"tracks":[]})", expired)->status, 401);
    EXPECT_EQ(f.post("settings", R"({"settings":{}})", expired)->status, 401);
}

TEST(SyncService, PasswordsAreStoredOnlyAsSaltedHashes)
{
    // File-backed, so the bytes on disk can be searched once the service is gone.
    const auto file = scratchFile("passwords.db");
    const std::string password = "correct horse battery staple";
    {
        Fixture f(file.string());
        const std::string token = f.login("ed@example.com");
        // Setting a first password needs no current one; the second attempt below does.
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
    // The fixture's scope has ended, so the service is destroyed before the main file and its -wal
    // file are searched for the password or any part of it.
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

    // The bpm has nine decimals, to show that the document is kept as sent rather than rewritten
    // with fewer digits.
    const std::string library = R"({"tracks":[{"fileName":"a.mp3","bpm":128.123456789}],"playlists":[]})";
    const double first = num(parse(f.post("library", library, token)->body), "updatedAt");
    const double second = num(parse(f.post("library", library, token)->body), "updatedAt"); // same ms
    // Both pushes happen at the same clock millisecond, so a strictly greater updatedAt cannot be
    // the clock value alone.
    EXPECT_GT(second, first);
    const std::string pulled = f.get("library", token)->body;
    EXPECT_NE(pulled.find("128.123456789"), std::string::npos); // stored as sent
    // A pull returns the updatedAt of the last push, with code 0 for success.
    EXPECT_EQ(num(parse(pulled), "updatedAt"), second);
    EXPECT_EQ(num(parse(pulled), "code"), 0);

    // Before any push the settings object is empty, just as the library had updatedAt 0 and no
    // tracks.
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
    // Truncated JSON; the message must say malformed JSON.
    const auto malformed = f.post("library", "{\"tracks\":[", token);
    EXPECT_EQ(malformed->status, 400);
    EXPECT_NE(str(parse(malformed->body), "message").find("malformed JSON"), std::string::npos);
    // A library without tracks, and settings that are not an object, are refused too.
    EXPECT_EQ(f.post("library", R"({"playlists":[]})", token)->status, 400);
    EXPECT_EQ(f.post("settings", R"({"settings":"x"})", token)->status, 400);
    // About 9 MiB of padding inside otherwise valid JSON gets 413 for its size.
    const std::string huge = "{\"tracks\":[],\"pad\":\"" + std::string(9 * 1024 * 1024, 'x') + "\"}";
    EXPECT_EQ(f.post("library", huge, token)->status, 413);
    // Text that looks like SQL is only ever data.
    EXPECT_EQ(f.post("auth/send-code", R"({"email":"x');DROP/**/TABLE/**/accounts;--@example.com"})")->status,
              200);
    // The accounts still answer after the SQL-like address was taken as plain data.
    EXPECT_EQ(f.get("auth/me", token)->status, 200);
}

// Two clients pushing at once leave one of the documents whole.
TEST(SyncService, ConcurrentPushesLeaveOneWholeDocument)
{
    Fixture f;
    const std::string token = f.login("ha@example.com");
    // Builds about 100 KB: 2000 tracks whose names are 40 copies of one letter, so any mix of the
    // two documents shows up as differing names.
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
    // Each thread uses its own client and pushes its document ten times while the other thread
    // does the same.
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
    // With both threads joined, exactly one document must remain: 2000 tracks, all named like the
    // first.
    ASSERT_EQ(tracks.size(), 2000u);
    const std::string firstName = str(tracks.front(), "fileName");
    for (const auto& t : tracks)
        EXPECT_EQ(str(t, "fileName"), firstName);
}

//--------------------------------------------------------------------------------------------------
// Requests written byte by byte, from a chosen loopback address, to see what the service reads.

namespace
{
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// An answer as parsed by RawConnection::answer.
struct RawAnswer
{
    int status = 0; // 0: no answer came
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

class RawConnection
{
  public:
    // Binds the socket to from before connecting, so the service sees that source address. Any
    // 127.x.y.z address is loopback, which lets tests pose as distinct clients. Failures are
    // recorded with EXPECT and leave connected false.
    RawConnection(int port, const std::string& from = "127.0.0.1")
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
        EXPECT_TRUE(connected);
    }
    // The descriptor is closed here; copying is deleted so no two objects close the same
    // descriptor.
    ~RawConnection() { ::close(fd); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    /** False when the service no longer takes bytes. */
    bool send(const std::string& bytes)
    {
        for (std::size_t done = 0; done < bytes.size();)
        {
            // Loops over partial sends. MSG_NOSIGNAL makes a closed peer give an error instead of
            // a SIGPIPE that would end the test process.
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool readable(int timeoutMs) const
    {
        pollfd p{fd, POLLIN, 0};
        // True when data or end of stream is ready within timeoutMs.
        return ::poll(&p, 1, timeoutMs) > 0;
    }

    /** The service closed the connection (end of stream or reset) within the time. */
    bool closedByService(int timeoutMs)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        char scrap[4096];
        // Reads in 50 ms slices and throws the data away. recv returning 0 (end of stream) or
        // below 0 (reset) both count as closed.
        while (Clock::now() < end)
        {
            if (!readable(50))
                continue;
            if (::recv(fd, scrap, sizeof scrap, 0) <= 0)
                return true;
        }
        return false;
    }

    /** One answer with a Content-Length body, waiting at most the given time. */
    RawAnswer answer(int timeoutMs)
    {
        // Collects bytes until the head and Content-Length bytes of body are in. An answer without
        // Content-Length has an empty body, and chunked bodies are not decoded.
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string data;
        RawAnswer a;
        std::size_t headerEnd = std::string::npos;
        std::size_t length = 0;
        while (Clock::now() < end)
        {
            // The assignment inside the condition searches only until the end of the head is
            // found, so the headers are parsed once.
            if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos)
            {
                std::istringstream lines(data.substr(0, headerEnd));
                std::string line;
                std::getline(lines, line);
                // The status code starts at offset 9, right after "HTTP/1.1 ".
                a.status = std::atoi(line.c_str() + 9);
                while (std::getline(lines, line))
                {
                    const auto colon = line.find(':');
                    if (colon == std::string::npos)
                        continue;
                    std::string name = line.substr(0, colon);
                    for (char& c : name)
                        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    std::string value = line.substr(colon + 1);
                    // Drops the spaces after the colon and the \r that getline leaves at the end
                    // of each line.
                    value.erase(0, value.find_first_not_of(' '));
                    if (!value.empty() && value.back() == '\r')
                        value.pop_back();
                    a.headers[name] = value;
                }
                // A missing Content-Length reads as an empty string, which atoll turns into 0.
                length = static_cast<std::size_t>(std::atoll(a.headers["content-length"].c_str()));
            }
            // Done once the head, the blank line's 4 bytes and length body bytes are all in data.
            if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + length)
            {
                a.body = data.substr(headerEnd + 4, length);
                return a;
            }
            if (!readable(50))
                continue;
            char buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // End of stream or an error before the whole answer arrives stops the wait.
            if (n <= 0)
                break;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        // Even a parsed head counts as no answer when its body did not arrive whole.
        a.status = 0;
        return a;
    }

    int fd = -1;
    bool connected = false;
};

// Builds a request head with the given framing lines and the blank line that ends the head;
// sending any body is up to the caller.
std::string requestHead(const std::string& method, const std::string& path, const std::string& token,
                        const std::string& framing)
{
    std::string head = method + " /api/" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    if (!token.empty())
        head += "Authorization: Bearer " + token + "\r\n";
    return head + framing + "\r\n";
}

// One request on a connection of its own, from the given address.
RawAnswer rawRequest(int port, const std::string& method, const std::string& path, const std::string& body,
                     const std::string& token = {}, const std::string& from = "127.0.0.1")
{
    // Connection: close and an exact Content-Length make the answer the last thing on the
    // connection; the wait for it lasts up to 10 s.
    RawConnection c(port, from);
    c.send(requestHead(method, path, token,
                       "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
           body);
    return c.answer(10000);
}

std::string messageOf(const RawAnswer& a)
{
    return str(parse(a.body), "message");
}

// The whole file as bytes; empty when it cannot be opened.
Bytes bytesOfFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
} // namespace

// Run as a program with its output going to a file (as under a supervisor), each line is in the
// file as soon as it is printed, not when the program ends.
TEST(SyncServiceProgram, EachLineReachesAFileAtOnce)
{
    const auto log = scratchFile("program.log");
    const auto database = scratchFile("program.db");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 of the child, its stdout, is opened on the log file with mode 0600, the way a
    // supervisor would redirect it.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The path of the built program comes from the TOVANEL_SYNC_SERVICE_EXE macro.
    const std::string exe = TOVANEL_SYNC_SERVICE_EXE;
    // Port 0 lets the program take a free port, which it then prints.
    std::vector<std::string> args = {exe, "--port", "0", "--database", database.string()};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Rereads the whole file every 50 ms, up to 200 times (about 10 s). It returns the text from
    // the first match to the end, or an empty string on timeout.
    const auto waitForLine = [&](const std::string& text)
    {
        for (int i = 0; i < 200; ++i)
        {
            std::ifstream in(log);
            std::stringstream content;
            content << in.rdbuf();
            const auto at = content.str().find(text);
            if (at != std::string::npos)
                return content.str().substr(at);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::string();
    };
    const std::string listening = waitForLine("listening on http://127.0.0.1:");
    // atoi stops at the first non-digit, so the port is read off the rest of the line.
    const int port = std::atoi(listening.c_str() + std::strlen("listening on http://127.0.0.1:"));
    ASSERT_GT(port, 0) << listening;
    httplib::Client client("127.0.0.1", port);
    const auto sent = client.Post("/api/auth/send-code", R"({"email":"log@example.com"})", "application/json");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 200);
    // The test expects the program to print this line for the code while it is still running.
    const std::string line = waitForLine("sync service: code for log@example.com: ");
    // SIGTERM ends the program's wait; waitpid reaps it before the checks, and a clean stop exits
    // with 0.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_FALSE(line.empty()) << "the code line was not in the file while the service ran";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A chunked body has no Content-Length to check: reading stops at the limit all the same, with 413.
TEST(SyncService, AChunkedBodyStopsAtTheLimit)
{
    Fixture f;
    const std::string token = f.login("chunk@example.com");
    RawConnection c(f.service->port());
    // Announces a chunked body, so there is no length the service can check up front.
    ASSERT_TRUE(c.send(requestHead("POST", "library", token, "Transfer-Encoding: chunked\r\n")));
    const std::string piece(64 * 1024, 'x');
    char size[16];
    // The chunk size line is in hex: 64 * 1024 is 0x10000, written as 10000.
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    // The JSON start is 20 characters, so dropping 20 from piece keeps the first chunk's data at
    // exactly piece.size() bytes, as its size line says.
    std::string pending = std::string(size) + "{\"tracks\":[],\"pad\":\"" + piece.substr(20) + "\r\n";
    // 200 MiB ends the loop if no answer ever comes.
    const std::size_t cap = 200u * 1024 * 1024;
    std::size_t sent = 0;
    while (sent < cap)
    {
        pollfd p{c.fd, POLLIN | POLLOUT, 0};
        // Stops sending once anything is readable, on an error or hangup, or after 10 s with no
        // event; the answer is read after the loop.
        if (::poll(&p, 1, 10000) <= 0 || (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0)
            break;
        // Non-blocking, so a full socket buffer gives EAGAIN and the loop polls again instead of
        // blocking once the service stops reading.
        const ssize_t n = ::send(c.fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN)
            break;
        if (n > 0)
        {
            sent += static_cast<std::size_t>(n);
            pending.erase(0, static_cast<std::size_t>(n));
        }
        if (pending.empty())
            pending = std::string(size) + piece + "\r\n";
    }
    const RawAnswer a = c.answer(20000);
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(num(parse(a.body), "code"), 413);
    // The service answered while the client was still sending, near the limit.
    EXPECT_LT(sent, 64u * 1024 * 1024);
    EXPECT_EQ(num(parse(f.get("library", token)->body), "updatedAt"), 0); // nothing stored
}

// The request line and framing of one case; name labels it in test output.
struct UnreadBodyCase
{
    const char* method;
    const char* path;
    const char* framing;
    const char* name;
};

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const UnreadBodyCase& c, std::ostream* os)
{
    *os << c.name;
}

class TokenPathWithoutToken : public testing::TestWithParam<UnreadBodyCase>
{
};

// A path that needs a token is refused before its body is read: the answer comes although the
// body never does.
TEST_P(TokenPathWithoutToken, IsRefusedBeforeItsBody)
{
    Fixture f;
    const auto& c = GetParam();
    RawConnection connection(f.service->port());
    // Only the head goes out, with no token; the body the framing promises never follows.
    ASSERT_TRUE(connection.send(requestHead(c.method, c.path, "", c.framing)));
    // An answer within 20 s shows that the service did not wait for the body.
    RawAnswer a = connection.answer(20000);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(messageOf(a), "login required");
    // The test expects Connection: close, since the unread body leaves the connection unfit for
    // another request.
    EXPECT_EQ(a.headers["connection"], "close");
}

// Covers a length of 100,000,000 bytes that are never sent, chunked bodies on each write path, and
// a small body on logout.
INSTANTIATE_TEST_SUITE_P(
    Paths, TokenPathWithoutToken,
    testing::Values(UnreadBodyCase{"POST", "library", "Content-Length: 100000000\r\n", "LibraryWithLength"},
                    UnreadBodyCase{"POST", "library", "Transfer-Encoding: chunked\r\n", "LibraryChunked"},
                    UnreadBodyCase{"POST", "settings", "Transfer-Encoding: chunked\r\n", "SettingsChunked"},
                    UnreadBodyCase{"POST", "auth/logout", "Content-Length: 2\r\n", "Logout"},
                    UnreadBodyCase{"POST", "auth/password-set", "Transfer-Encoding: chunked\r\n", "PasswordSet"},
                    UnreadBodyCase{"PATCH", "auth/profile", "Transfer-Encoding: chunked\r\n", "Profile"}),
    [](const testing::TestParamInfo<UnreadBodyCase>& info) { return std::string(info.param.name); });

// A client that sends its refused body anyway still reads the answer, and a body over the limit
// with a length gets 413 without being read.
TEST(SyncService, ARefusedBodySentAnywayStillGetsItsAnswer)
{
    // A 2 MiB body with a token that is not valid; the client library sends it whole.
    Fixture f;
    const std::string body = "{\"tracks\":[],\"pad\":\"" + std::string(2 * 1024 * 1024, 'x') + "\"}";
    const auto refused = f.post("library", body, "not-a-token");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    // A later login and push on the same client show the client was left able to go on.
    const std::string token = f.login("late@example.com");
    EXPECT_EQ(f.post("library", R"({"tracks":[]})", token)->status, 200); // the client goes on
}

// Nothing is stored that the program would refuse to pull: its answers are at most 32 MiB and
// nest at most 64 levels deep.
TEST(SyncService, NoDocumentIsStoredThatThePullWouldRefuse)
{
    Fixture f;
    const std::string token = f.login("doc@example.com");
    // Each 1e300 is rewritten with all its digits: 720 KB pushed would be 37 MB stored.
    std::string numbers;
    // 120000 copies of 1e300, each counted at 311 characters by compactJsonSizeBound: 37,320,000
    // bytes, above 32 MiB (33,554,432).
    for (int i = 0; i < 120000; ++i)
        numbers += i == 0 ? "1e300" : ",1e300";
    const auto large = f.post("settings", R"({"settings":{"n":[)" + numbers + "]}}", token);
    EXPECT_EQ(large->status, 413);
    const auto pulled = f.get("settings", token);
    // The earlier settings were not replaced, so the pull stays small.
    EXPECT_LT(pulled->body.size(), 1000u);

    // Gives depth pairs of brackets, e.g. nested(2) is [[]].
    const auto nested = [](int depth)
    {
        std::string text;
        for (int i = 0; i < depth; ++i)
            text += "[";
        for (int i = 0; i < depth; ++i)
            text += "]";
        return text;
    };
    // The library object itself is one level; the settings' answer wraps them in one more.
    EXPECT_EQ(f.post("library", R"({"tracks":[],"x":)" + nested(63) + "}", token)->status, 200);
    // By jsonDepth, the library body is 1 + 63 = 64 deep and passes, while 1 + 64 = 65 is refused.
    EXPECT_EQ(f.post("library", R"({"tracks":[],"x":)" + nested(64) + "}", token)->status, 400);
    // The settings body is 2 + 62 = 64 deep and passes, while 2 + 63 = 65 is refused.
    EXPECT_EQ(f.post("settings", R"({"settings":{"x":)" + nested(62) + "}}", token)->status, 200);
    EXPECT_EQ(f.post("settings", R"({"settings":{"x":)" + nested(63) + "}}", token)->status, 400);
}

// The database and its -wal and -shm files are readable by their owner only, also when an
// earlier run left them open to all.
TEST(SyncService, DatabaseFilesAreTheOwnersOnly)
{
    // With umask 022, new files would get 0644, so 0600 has to come from the service. The old
    // umask is put back at the end.
    const mode_t previous = umask(022);
    const auto file = scratchFile("private.db");
    const auto modeOf = [](const std::string& path)
    {
        struct stat st{};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    };
    // The second run starts from files the first run loosened to 0644, to check they are tightened
    // again.
    for (int run = 0; run < 2; ++run)
    {
        Fixture f(file.string());
        const std::string token = f.login("perm@example.com");
        ASSERT_EQ(f.post("library", R"({"tracks":[]})", token)->status, 200);
        // The .codekey file beside the database is held to 0600 as well.
        for (const char* suffix : {"", "-wal", "-shm", ".codekey"})
            EXPECT_EQ(modeOf(file.string() + suffix), 0600) << "run " << run << ", file" << suffix;
        // Stopped before the chmod, so the next run opens the files afresh.
        f.service->stop();
        for (const char* suffix : {"", "-wal", "-shm", ".codekey"})
            ::chmod((file.string() + suffix).c_str(), 0644);
    }
    umask(previous);
}

// A code is stored as a keyed hash whose key lives in a file beside the database, so the database
// alone does not give a live code.
TEST(SyncService, CodesAreHashedWithAKeyOutsideTheDatabase)
{
    const auto file = scratchFile("codes.db");
    Fixture f(file.string());
    // Asked for in mixed case but read back in lower case, so the test expects codes kept under
    // the lower-cased address.
    ASSERT_EQ(f.post("auth/send-code", R"({"email":"Key@Example.com"})")->status, 200);
    const std::string code = f.service->lastCode("key@example.com").value();

    const Bytes key = bytesOfFile(file.string() + ".codekey");
    ASSERT_EQ(key.size(), 32u);
    // The expected stored form is HMAC-SHA256 with the 32-byte key over the address, a newline and
    // the code; plain is SHA-256 of the same text with no key.
    const std::string text = "key@example.com\n" + code;
    Bytes keyed(32);
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), keyed.data(), &size);
    Bytes plain(32);
    EVP_Digest(text.data(), text.size(), plain.data(), &size, EVP_sha256(), nullptr);

    // Every blob the database holds, in every table.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::vector<Bytes> blobs;
    sqlite3_stmt* tables = nullptr;
    // Table names come from sqlite_master and cannot be bound as parameters, so they are joined
    // into the SELECT text.
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &tables, nullptr);
    while (sqlite3_step(tables) == SQLITE_ROW)
    {
        const std::string sql =
            std::string("SELECT * FROM ") + reinterpret_cast<const char*>(sqlite3_column_text(tables, 0));
        sqlite3_stmt* rows = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &rows, nullptr);
        while (sqlite3_step(rows) == SQLITE_ROW)
            for (int i = 0; i < sqlite3_column_count(rows); ++i)
                if (sqlite3_column_type(rows, i) == SQLITE_BLOB)
                {
                    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(rows, i));
                    blobs.emplace_back(p, p + sqlite3_column_bytes(rows, i));
                }
        sqlite3_finalize(rows);
    }
    sqlite3_finalize(tables);
    sqlite3_close(db);
    // The keyed hash must be stored and the plain one must not; the code still verifies
    // afterwards.
    EXPECT_NE(std::find(blobs.begin(), blobs.end(), keyed), blobs.end());
    EXPECT_EQ(std::find(blobs.begin(), blobs.end(), plain), blobs.end());
    EXPECT_EQ(f.post("auth/verify", R"({"email":"key@example.com","code":")" + code + "\"}")->status, 200);
}

// Wrong guesses are counted per address over all its codes: a new code does not renew them.
TEST(SyncService, ANewCodeDoesNotRenewTheGuesses)
{
    Fixture f;
    // Sends times wrong guesses against the address's newest code, each refused with 400.
    const auto guessWrong = [&](int times)
    {
        const std::string code = f.service->lastCode("guess@example.com").value();
        const std::string wrong = code == "000000" ? "111111" : "000000";
        for (int i = 0; i < times; ++i)
            EXPECT_EQ(f.post("auth/verify", R"({"email":"guess@example.com","code":")" + wrong + "\"}")->status,
                      400);
    };
    // Two codes with five wrong guesses each, ten wrong in all across the codes.
    for (int round = 0; round < 2; ++round)
    {
        ASSERT_EQ(f.post("auth/send-code", R"({"email":"guess@example.com"})")->status, 200);
        guessWrong(5);
    }
    ASSERT_EQ(f.post("auth/send-code", R"({"email":"guess@example.com"})")->status, 200);
    const std::string right = f.service->lastCode("guess@example.com").value();
    // The right third code is still refused, even with the address in another case: the count is
    // kept per address whatever the case.
    const RawAnswer refused = rawRequest(f.service->port(), "POST", "auth/verify",
                                         R"({"email":"GUESS@example.com","code":")" + right + "\"}");
    EXPECT_EQ(refused.status, 429);
    EXPECT_NE(messageOf(refused).find("too many wrong codes for this address; try again in"), std::string::npos)
        << messageOf(refused);
    // retry-after is in seconds and must be positive.
    EXPECT_GT(std::atoi(refused.headers.at("retry-after").c_str()), 0);

    f.clock += 60 * 60 * 1000; // the guesses of an hour ago no longer count
    ASSERT_EQ(f.post("auth/send-code", R"({"email":"guess@example.com"})")->status, 200);
    const std::string fresh = f.service->lastCode("guess@example.com").value();
    EXPECT_EQ(f.post("auth/verify", R"({"email":"guess@example.com","code":")" + fresh + "\"}")->status, 200);
}

// An address gets a bounded number of codes, and asking for one never cancels one already sent.
TEST(SyncService, CodesPerAddressAreBoundedAndNeverCancelled)
{
    Fixture f;
    ASSERT_EQ(f.post("auth/send-code", R"({"email":"vic@example.com"})")->status, 200);
    const std::string victims = f.service->lastCode("vic@example.com").value();
    // Four more requests in another case make five codes for one address.
    for (int i = 1; i < 5; ++i)
        EXPECT_EQ(f.post("auth/send-code", R"({"email":"Vic@Example.com"})")->status, 200) << i;
    const RawAnswer sixth =
        rawRequest(f.service->port(), "POST", "auth/send-code", R"({"email":"vic@example.com"})");
    EXPECT_EQ(sixth.status, 429);
    EXPECT_EQ(messageOf(sixth), "too many codes sent to this address; try again in 60 minutes");
    // The sixth is refused for an hour: retry-after is 3600 seconds.
    EXPECT_EQ(sixth.headers.at("retry-after"), "3600");
    // The first code still verifies after four newer ones were sent.
    EXPECT_EQ(f.post("auth/verify", R"({"email":"vic@example.com","code":")" + victims + "\"}")->status, 200);
    f.clock += 60 * 60 * 1000;
    EXPECT_EQ(f.post("auth/send-code", R"({"email":"vic@example.com"})")->status, 200);
}

// A path, a label, a body maker and the expected refusal message. body(i) varies the address, so
// no per-address limit comes into play.
struct ClientLimitCase
{
    const char* path;
    const char* name;
    std::function<std::string(int)> body;
    const char* message;
};

void PrintTo(const ClientLimitCase& c, std::ostream* os)
{
    *os << c.name;
}

class PerClientAddress : public testing::TestWithParam<ClientLimitCase>
{
};

// Code requests and password logins are bounded per client address; another address is not
// affected.
TEST_P(PerClientAddress, RequestsAreBounded)
{
    Fixture f;
    const auto& c = GetParam();
    for (int i = 0; i < 20; ++i)
        EXPECT_NE(rawRequest(f.service->port(), "POST", c.path, c.body(i)).status, 429) << i;
    const RawAnswer refused = rawRequest(f.service->port(), "POST", c.path, c.body(20));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(messageOf(refused), std::string(c.message) + "; try again in 10 minutes");
    EXPECT_EQ(refused.headers.at("retry-after"), "600");
    EXPECT_NE(rawRequest(f.service->port(), "POST", c.path, c.body(21), "", "127.0.0.2").status, 429);
    f.clock += 10 * 60 * 1000;
    // Ten minutes on, the first address is served again.
    EXPECT_NE(rawRequest(f.service->port(), "POST", c.path, c.body(22)).status, 429);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, PerClientAddress,
    testing::Values(
        ClientLimitCase{"auth/send-code", "CodeRequests",
                        [](int i) { return "{\"email\":\"c" + std::to_string(i) + "@example.com\"}"; },
                        "too many codes asked for from this network address"},
        ClientLimitCase{"auth/password-login", "PasswordLogins",
                        [](int i)
                        { return "{\"email\":\"p" + std::to_string(i) + "@example.com\",\"password\":\"whatever1\"}"; },
                        "too many password logins from this network address"}),
    [](const testing::TestParamInfo<ClientLimitCase>& info) { return std::string(info.param.name); });

// field is the name that the refusal message must quote.
struct BadTextCase
{
    const char* name;
    const char* method;
    const char* path;
    std::string body;
    const char* field;
};

void PrintTo(const BadTextCase& c, std::ostream* os)
{
    *os << c.name;
}

class BadText : public testing::TestWithParam<BadTextCase>
{
};

// Text that is not valid UTF-8, raw or as a lone escaped surrogate half, is refused with 400 naming
// its field, and nothing of it is stored.
TEST_P(BadText, IsRefusedNamingItsField)
{
    Fixture f;
    const auto& c = GetParam();
    const std::string token = f.login("text@example.com");
    // For auth/verify, the CODE placeholder is replaced by a live code for a new address, so the
    // refusal can come only from the nickname.
    std::string body = c.body;
    if (std::string(c.path) == "auth/verify")
    {
        ASSERT_EQ(f.post("auth/send-code", R"({"email":"new@example.com"})")->status, 200);
        const auto at = body.find("CODE");
        body.replace(at, 4, f.service->lastCode("new@example.com").value());
    }
    // Sent raw, so the exact bytes, bad ones included, reach the service.
    const RawAnswer a = rawRequest(f.service->port(), c.method, c.path, body, token);
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(messageOf(a).find(std::string("\"") + c.field + "\""), std::string::npos) << messageOf(a);
    // Nothing changed: the nickname is still the default, and neither library nor settings was
    // stored.
    EXPECT_EQ(str(*parse(f.get("auth/me", token)->body).find("user"), "nickname"), "text");
    EXPECT_EQ(num(parse(f.get("library", token)->body), "updatedAt"), 0);
    EXPECT_EQ(num(parse(f.get("settings", token)->body), "updatedAt"), 0);
}

// Covers raw ill-formed bytes, lone escaped halves of either kind, and bad text in emails,
// passwords, nested values and keys, each with the path expected in the message.
INSTANTIATE_TEST_SUITE_P(
    Fields, BadText,
    testing::Values(
        BadTextCase{"RawNicknameAtSignUp", "POST", "auth/verify",
                    "{\"email\":\"new@example.com\",\"code\":\"CODE\",\"nickname\":\"\xc3(bad\"}", "nickname"},
        BadTextCase{"LoneHighHalfInNickname", "PATCH", "auth/profile", R"({"nickname":"a\ud83c"})", "nickname"},
        BadTextCase{"LoneLowHalfInNickname", "PATCH", "auth/profile", R"({"nickname":"\udfb5b"})", "nickname"},
        BadTextCase{"RawHalvesInNickname", "PATCH", "auth/profile", "{\"nickname\":\"\xed\xa0\xbc\xed\xbe\xb5\"}",
                    "nickname"},
        BadTextCase{"RawNickname", "PATCH", "auth/profile", "{\"nickname\":\"\xc3(bad\"}", "nickname"},
        BadTextCase{"RawEmail", "POST", "auth/send-code", "{\"email\":\"\xff@example.com\"}", "email"},
        BadTextCase{"NewPassword", "POST", "auth/password-set",
                    "{\"newPassword\":\"pass\xc0\xafword\",\"confirmPassword\":\"pass\xc0\xafword\"}", "newPassword"},
        BadTextCase{"TrackTitle", "POST", "library", R"({"tracks":[{"title":"ok"},{"title":"\ud800"}]})",
                    "tracks[1].title"},
        BadTextCase{"SettingsValue", "POST", "settings", "{\"settings\":{\"name\":\"\xe2\x82\"}}", "settings.name"},
        BadTextCase{"SettingsKey", "POST", "settings", "{\"settings\":{\"\xf8\x88\x80\x80\x80\":1}}", "settings (a key)"}),
    [](const testing::TestParamInfo<BadTextCase>& info) { return std::string(info.param.name); });

// An escaped pair, as the program writes an emoji, is one 4-byte character; a nickname stored
// ill-formed by an earlier version is sent out mended, so its account can log in again.
TEST(SyncService, EscapedPairsBecomeOneCharacterAndOldBadTextIsMended)
{
    const auto file = scratchFile("text.db");
    {
        Fixture f(file.string());
        const std::string token = f.login("emoji@example.com");
        httplib::Headers headers{{"Authorization", "Bearer " + token}};
        // Patched with an escaped pair; both the profile and a settings value must come back as
        // one 4-byte character.
        const auto changed =
            f.client->Patch("/api/auth/profile", headers, R"({"nickname":"Mix \ud83c\udfb5"})", "application/json");
        ASSERT_EQ(changed->status, 200);
        EXPECT_EQ(str(*parse(f.get("auth/me", token)->body).find("user"), "nickname"), "Mix \xf0\x9f\x8e\xb5");
        ASSERT_EQ(f.post("settings", R"({"settings":{"title":"\ud83c\udfb5"}})", token)->status, 200);
        EXPECT_EQ(str(*parse(f.get("settings", token)->body).find("settings"), "title"), "\xf0\x9f\x8e\xb5");
    }
    // As an earlier version stored them.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // Writes raw bytes into every account's nickname directly, so the service never checked them.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE accounts SET nickname = CAST(X'4D697820EDA0BCEDBEB520C328' AS TEXT)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    // A new service on the same file must send the stored nickname mended, as the expected bytes
    // show.
    Fixture f(file.string());
    const std::string token = f.login("emoji@example.com");
    const std::string me = f.get("auth/me", token)->body;
    EXPECT_EQ(str(*parse(me).find("user"), "nickname"), "Mix \xf0\x9f\x8e\xb5 \xef\xbf\xbd(");
}

// A password set with an emoji before escaped pairs were joined was hashed over the two halves;
// it still logs in, and is hashed anew in the joined form.
TEST(SyncService, APasswordHashedOverHalvesStillLogsIn)
{
    const auto file = scratchFile("halves.db");
    const std::string halves = "secret \xed\xa0\xbc\xed\xbe\xb5!";
    {
        Fixture f(file.string());
        f.login("half@example.com");
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // A salt of 16 bytes, each 7, and a 32-byte PBKDF2-SHA256 hash over the halves form, at 1000
    // iterations to match the fixture's count.
    Bytes salt(16, 7);
    Bytes hash(32);
    PKCS5_PBKDF2_HMAC(halves.data(), static_cast<int>(halves.size()), salt.data(), 16, 1000, EVP_sha256(), 32,
                      hash.data());
    sqlite3_stmt* s = nullptr;
    // No WHERE clause, so every account gets it; the file holds only the one made above.
    sqlite3_prepare_v2(db, "UPDATE accounts SET password_salt = ?, password_hash = ?, password_iterations = 1000",
                       -1, &s, nullptr);
    sqlite3_bind_blob(s, 1, salt.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 2, hash.data(), 32, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
    sqlite3_close(db);

    Fixture f(file.string());
    const std::string login = R"({"email":"half@example.com","password":"secret \ud83c\udfb5!"})";
    // Logged in twice: per the comment above, the first login stores a new hash in joined form,
    // which the second must accept.
    EXPECT_EQ(f.post("auth/password-login", login)->status, 200);
    EXPECT_EQ(f.post("auth/password-login", login)->status, 200);
    EXPECT_EQ(f.post("auth/password-login", R"({"email":"half@example.com","password":"secret !"})")->status, 401);
}

// A password being hashed does not hold up other requests.
TEST(SyncService, HashingAPasswordDoesNotHoldUpOthers)
{
    // About a second of hashing per check.
    Fixture f(":memory:", [](Options& o) { o.passwordIterations = 2'000'000; });
    // A long read timeout, since with 2,000,000 iterations even the password-set below takes a
    // while.
    f.client->set_read_timeout(120, 0);
    const std::string token = f.login("slow@example.com");
    const auto set =
        f.post("auth/password-set", R"({"newPassword":"slow-password","confirmPassword":"slow-password"})", token);
    ASSERT_TRUE(set);
    ASSERT_EQ(set->status, 200);
    std::atomic<bool> loggedIn{false};
    std::thread login(
        [&]
        {
            httplib::Client c("127.0.0.1", f.service->port());
            c.set_read_timeout(120, 0);
            const auto r = c.Post("/api/auth/password-login", R"({"email":"slow@example.com","password":"slow-password"})",
                                  "application/json");
            EXPECT_EQ(r ? r->status : 0, 200);
            loggedIn = true;
        });
    // 300 ms gives the login thread time to start hashing before the pull is made.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto pulled = f.get("settings", token);
    EXPECT_EQ(pulled ? pulled->status : 0, 200);
    // The pull must finish while the login is still hashing.
    EXPECT_FALSE(loggedIn.load()) << "the pull waited for the hashing";
    login.join();
}

// One client address holds a bounded number of connections, and headers that come too slowly end
// their connection: another client is served meanwhile.
TEST(SyncService, SlowConnectionsFromOneAddressDoNotStopOthers)
{
    Fixture f(":memory:", [](Options& o) { o.headerTimeoutMs = 1500; });
    const std::string token = f.login("busy@example.com");
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 40; ++i)
    {
        slow.push_back(std::make_unique<RawConnection>(f.service->port(), "127.0.0.2"));
        slow.back()->send("GET /api/settings HTTP/1.1\r\n");
    }
    httplib::Client other("127.0.0.1", f.service->port());
    // A 3 s read timeout: the answer has to come while those connections are still open.
    other.set_read_timeout(3, 0);
    const auto served = other.Get("/api/settings", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(served) << "no answer while 40 connections trickle their headers";
    EXPECT_EQ(served->status, 200);

    // Trickling bytes does not keep a connection: its headers have a deadline.
    RawConnection trickle(f.service->port(), "127.0.0.4");
    const auto start = Clock::now();
    bool closed = false;
    // One byte at a time, up to 300 ms apart, from 127.0.0.4. Within 15 s the service must close
    // it even though bytes keep coming, given the 1.5 s header deadline.
    while (!closed && Clock::now() - start < std::chrono::seconds(15))
        closed = !trickle.send("X") || trickle.closedByService(300);
    EXPECT_TRUE(closed);

    // Over its share, an address is refused at once.
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 8; ++i)
        held.push_back(std::make_unique<RawConnection>(f.service->port(), "127.0.0.3"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    RawConnection ninth(f.service->port(), "127.0.0.3");
    // The ninth is refused with 429 without having sent anything.
    const RawAnswer refused = ninth.answer(5000);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(messageOf(refused), "too many connections from this address");
}

// Addresses are compared without regard to case: one account, kept under the spelling it was made
// with. Accounts an earlier version made for two spellings each keep their own.
TEST(SyncService, AddressesAreComparedWithoutCase)
{
    const auto file = scratchFile("case.db");
    std::string accountId;
    {
        Fixture f(file.string());
        // Logging in under another spelling reaches the same account, which keeps the spelling it
        // was made with.
        const std::string token = f.login("Alice@Example.com");
        const sarvel::JsonValue me = parse(f.get("auth/me", token)->body);
        accountId = str(*me.find("user"), "id");
        const std::string other = f.login("alice@example.COM");
        const sarvel::JsonValue again = parse(f.get("auth/me", other)->body);
        EXPECT_EQ(str(*again.find("user"), "id"), accountId);
        EXPECT_EQ(str(*again.find("user"), "email"), "Alice@Example.com");
        ASSERT_EQ(f.post("auth/password-set", R"({"newPassword":"alice-pass","confirmPassword":"alice-pass"})", other)
                      ->status,
                  200);
        // The password set through the second spelling's token logs in under a third spelling.
        EXPECT_EQ(f.post("auth/password-login", R"({"email":"ALICE@example.com","password":"alice-pass"})")->status,
                  200);
    }
    // Two accounts whose addresses differ only in case, as an earlier version could make them.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // Plants a second account whose address differs from the first only in case, written into the
    // database directly.
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO accounts(email, nickname) VALUES('alice@example.com', 'second')", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    Fixture f(file.string());
    // Logs in under email and returns the user object from auth/me.
    const auto userOf = [&](const std::string& email)
    { return *parse(f.get("auth/me", f.login(email))->body).find("user"); };
    EXPECT_EQ(str(userOf("Alice@Example.com"), "id"), accountId);
    EXPECT_EQ(str(userOf("alice@example.com"), "nickname"), "second");
    // An exact spelling reaches its own account, and a spelling that matches neither exactly
    // reaches the older one.
    EXPECT_EQ(str(userOf("ALICE@EXAMPLE.COM"), "id"), accountId); // no exact match: the older one
}
