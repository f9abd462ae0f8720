#include "RawHttpServer.h"
#include "SyncTestSupport.h"

#include <atomic>
#include <thread>

using namespace tovanel;
using namespace tovanel::testsupport;

namespace
{
void waitUntilStopping(const std::atomic<bool>& stopping)
{
    while (!stopping)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

struct FaultCase
{
    const char* name;
    RawHttpServer::Behaviour behaviour;
    int httpStatus;
    std::string message;
};

// Test names and failure messages show the case by its name.
void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class SyncFault : public testing::TestWithParam<FaultCase>
{
};

std::string deepArray(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}
} // namespace

// Each fault on a real socket gives a clear failed result; nothing crashes or hangs.
TEST_P(SyncFault, GivesAClearFailure)
{
    const FaultCase& c = GetParam();
    RawHttpServer server(c.behaviour);
    ClientOnMessageThread client(server.baseUrl(), 1000); // a short time-out keeps the slow cases short
    client.with([](SyncClient& s) { s.token = "abc"; });
    const SyncResult r = client.call([](SyncClient& s, SyncCallback cb) { s.pullLibrary(cb); });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.httpStatus, c.httpStatus);
    EXPECT_EQ(r.message, c.message);
    EXPECT_LE(server.requests().size(), 1u); // a redirect is not followed
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SyncFault,
    testing::Values(
        FaultCase{"neverAnswers",
                  [](int, const RecordedRequest&, const std::atomic<bool>& s) { waitUntilStopping(s); }, 0,
                  "network unreachable (offline?)"},
        FaultCase{"trickled",
                  [](int fd, const RecordedRequest&, const std::atomic<bool>& s)
                  {
                      RawHttpServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{");
                      while (!s && RawHttpServer::sendAll(fd, " "))
                          std::this_thread::sleep_for(std::chrono::milliseconds(100));
                  },
                  200, "incomplete response"},
        FaultCase{"truncated",
                  [](int fd, const RecordedRequest&, const std::atomic<bool>&) {
                      RawHttpServer::sendAll(fd,
                                             "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"code\":0,");
                  },
                  200, "incomplete response"},
        FaultCase{"html500",
                  [](int fd, const RecordedRequest&, const std::atomic<bool>&)
                  { RawHttpServer::respond(fd, 500, "<html><h1>Server Error</h1></html>", "text/html"); },
                  500, "bad JSON response"},
        FaultCase{"bareArray", RawHttpServer::answering(200, "[1,2,3]"), 200, "bad JSON response"},
        FaultCase{"redirect",
                  [](int fd, const RecordedRequest&, const std::atomic<bool>&)
                  { RawHttpServer::respond(fd, 302, "", "text/plain", "Location: /api/elsewhere\r\n"); },
                  302, "empty response"},
        FaultCase{"hundredMegabytes",
                  [](int fd, const RecordedRequest&, const std::atomic<bool>& s)
                  {
                      RawHttpServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n");
                      const std::string chunk(1 << 20, ' ');
                      for (int i = 0; i < 100 && !s; ++i)
                          if (!RawHttpServer::sendAll(fd, chunk))
                              break;
                  },
                  200, "response too large"},
        FaultCase{"deeplyNested", RawHttpServer::answering(200, deepArray(500000)), 200, "bad JSON response"},
        FaultCase{"notUtf8", RawHttpServer::answering(200, "{\"message\":\"\xff\xfe\"}"), 200,
                  "bad JSON response"},
        // Well-formed in shape, but a surrogate is no UTF-8.
        FaultCase{"surrogateInUtf8", RawHttpServer::answering(200, "{\"message\":\"\xed\xa0\x80\"}"), 200,
                  "bad JSON response"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST(SyncFaults, ConnectionRefused)
{
    ClientOnMessageThread client("http://127.0.0.1:" + std::to_string(RawHttpServer::closedPort()) + "/api/");
    const SyncResult r = client.call([](SyncClient& s, SyncCallback cb) { s.logout(cb); });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.httpStatus, 0);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.message, "network unreachable (offline?)");
    EXPECT_EQ(r.body, "");
}

// A token that could break the header never goes out, whether it was restored from the settings
// or came in a login answer.
TEST(SyncFaults, TokenWithLineBreaks)
{
    RawHttpServer server(RawHttpServer::answering(200, R"({"code":0,"token":"abc\r\nX-Evil: 1"})"));
    ClientOnMessageThread client(server.baseUrl());

    const SyncResult login =
        client.call([](SyncClient& s, SyncCallback cb) { s.passwordLogin("a@b.c", "pw", cb); });
    EXPECT_FALSE(login.ok);
    EXPECT_EQ(login.token, "");
    std::string kept = "unset";
    client.with([&](SyncClient& s) { kept = s.token; });
    EXPECT_EQ(kept, "");

    client.with([](SyncClient& s) { s.token = "abc\r\nX-Evil: 1"; });
    const SyncResult pull = client.call([](SyncClient& s, SyncCallback cb) { s.pullLibrary(cb); });
    EXPECT_FALSE(pull.ok);
    EXPECT_EQ(pull.code, 401);               // as good as an expired login: the caller drops it
    EXPECT_EQ(server.requests().size(), 1u); // only the login reached the server
}

// A login answer without a token leaves the held token as it was; logout clears it even offline.
TEST(SyncFaults, TokenKeptOrCleared)
{
    RawHttpServer server(RawHttpServer::answering(200, R"({"code":0})"));
    ClientOnMessageThread client(server.baseUrl());
    client.with([](SyncClient& s) { s.token = "held"; });
    const SyncResult r =
        client.call([](SyncClient& s, SyncCallback cb) { s.verifyCode("a@b.c", "1", "", cb); });
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.token, "");
    std::string token;
    client.with([&](SyncClient& s) { token = s.token; });
    EXPECT_EQ(token, "held");

    ClientOnMessageThread offline("http://127.0.0.1:" + std::to_string(RawHttpServer::closedPort()) +
                                  "/api/");
    offline.with([](SyncClient& s) { s.token = "held"; });
    EXPECT_FALSE(offline.call([](SyncClient& s, SyncCallback cb) { s.logout(cb); }).ok);
    offline.with([&](SyncClient& s) { token = s.token; });
    EXPECT_EQ(token, "");
}

// Requests of one kind go out one after another, in order; other kinds run beside them.
TEST(SyncFaults, OneRequestOfAKindInFlight)
{
    std::atomic<int> concurrent{0};
    std::atomic<int> most{0};
    RawHttpServer server(
        [&](int fd, const RecordedRequest&, const std::atomic<bool>&)
        {
            const int now = ++concurrent;
            most = std::max(most.load(), now);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            --concurrent;
            RawHttpServer::respond(fd, 200, R"({"code":0,"updatedAt":1})");
        });
    ClientOnMessageThread client(server.baseUrl());
    client.with([](SyncClient& s) { s.token = "abc"; });

    std::vector<int> order;
    std::atomic<int> done{0};
    client.with(
        [&](SyncClient& s)
        {
            for (int i = 0; i < 4; ++i)
                s.pushLibrary("{\"tracks\":[],\"n\":" + juce::String(i) + "}",
                              [&, i](SyncResult) { order.push_back(i), ++done; });
        });
    while (done < 4)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    drainMessageThread();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(most.load(), 1);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(requests[static_cast<std::size_t>(i)].body,
                  "{\"tracks\":[],\"n\":" + std::to_string(i) + "}");
}

namespace
{
// An owner of a client, as the main component is: callbacks reach it through `this`.
struct Owner
{
    explicit Owner(const std::string& url) : client(juce::String(url)) {}
    void pull()
    {
        client.pullLibrary([this](SyncResult) { ++deliveries; });
        client.pushLibrary("{\"tracks\":[]}", [this](SyncResult) { ++deliveries; });
        client.pushLibrary("{\"tracks\":[]}", [this](SyncResult) { ++deliveries; }); // waits behind the first
    }
    SyncClient client;
    int deliveries = 0;
};
} // namespace

// The owner and its client go while requests wait on a server that does not answer: the destructor
// does not wait, and no callback runs afterwards (ASan would see one reach the freed owner).
TEST(SyncShutdown, OwnerDestroyedWithRequestsInFlight)
{
    std::atomic<int> arrived{0};
    auto server = std::make_unique<RawHttpServer>(
        [&](int, const RecordedRequest&, const std::atomic<bool>& stopping)
        {
            ++arrived;
            waitUntilStopping(stopping);
        });
    std::unique_ptr<Owner> owner;
    onMessageThread(
        [&]
        {
            owner = std::make_unique<Owner>(server->baseUrl());
            owner->client.token = "abc";
            owner->pull();
        });
    while (arrived < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto started = std::chrono::steady_clock::now();
    onMessageThread([&] { owner.reset(); });
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::seconds(5)); // did not wait on the network

    server.reset(); // the connections close: the workers finish and post their results
    waitForWorkers();
    EXPECT_EQ(arrived.load(), 2); // the waiting push was never sent
}

// A push held in flight, a second one waiting behind it, then a logout and a login to another
// account: what was asked for under the first login goes out with its token, never the next one's.
TEST(SyncLogins, RequestsAskedForUnderOneLoginNeverGoOutUnderTheNext)
{
    std::atomic<bool> release{false};
    RawHttpServer server(
        [&](int fd, const RecordedRequest& request, const std::atomic<bool>& stopping)
        {
            if (request.target == "/api/auth/password-login")
            {
                const bool alice = request.body.find("alice@") != std::string::npos;
                RawHttpServer::respond(fd, 200, alice ? R"({"code":0,"token":"tokenAlice"})"
                                                      : R"({"code":0,"token":"tokenBob"})");
                return;
            }
            if (request.body == R"({"n":1})")
                while (!release && !stopping)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            RawHttpServer::respond(fd, 200, R"({"code":0,"updatedAt":1})");
        });
    ClientOnMessageThread client(server.baseUrl());
    const auto login = [&](const std::string& email)
    {
        EXPECT_TRUE(
            client.call([&](SyncClient& s, SyncCallback cb) { s.passwordLogin(email, "secret", cb); }).ok);
    };
    const auto sentWith = [&](const std::string& body)
    {
        for (const RecordedRequest& r : server.requests())
            if (r.body == body)
                return r.headers.count("authorization") != 0 ? r.headers.at("authorization") : "(none)";
        return std::string("(not sent)");
    };

    login("alice@example.com");
    std::atomic<int> pushesAnswered{0};
    client.with(
        [&](SyncClient& s)
        {
            s.pushLibrary(R"({"n":1})", [&](SyncResult) { ++pushesAnswered; });
            s.pushLibrary(R"({"n":2})", [&](SyncResult) { ++pushesAnswered; }); // waits behind the first
        });
    for (int i = 0; i < 2000 && sentWith(R"({"n":1})") == "(not sent)"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(client.call([](SyncClient& s, SyncCallback cb) { s.logout(cb); }).ok);
    login("bob@example.com");
    client.with([&](SyncClient& s) { s.pushLibrary(R"({"n":3})", [&](SyncResult) { ++pushesAnswered; }); });

    release = true;
    for (int i = 0; i < 12000 && pushesAnswered < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(pushesAnswered.load(), 3);
    EXPECT_EQ(sentWith(R"({"n":1})"), "Bearer tokenAlice");
    EXPECT_EQ(sentWith(R"({"n":2})"), "Bearer tokenAlice");
    EXPECT_EQ(sentWith(R"({"n":3})"), "Bearer tokenBob");
    std::string token;
    client.with([&](SyncClient& s) { token = s.token; });
    EXPECT_EQ(token, "tokenBob");
}
