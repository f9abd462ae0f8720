/*
 * Checks, against a loopback HTTP server that records each request it gets, that every SyncClient
 * operation sends exactly the expected method, path under /api/, JSON body, content type and
 * Authorization header. It then checks the JSON text helpers, which base URLs are allowed, the
 * refusal of an insecure address, and which token strings count as valid. The parameterised suites
 * read their cases from tables of small structs, and each case is named so that test names and
 * messages show it. client.call hands an operation a callback and returns the SyncResult it got;
 * client.with reaches the SyncClient directly, for example to set its token.
 */
#include "RawHttpServer.h"
#include "SyncTestSupport.h"

using namespace tovanel;
using namespace tovanel::testsupport;

namespace
{
// One row of the request table: the operation to run and what the server must then have recorded.
struct RequestCase
{
    const char* name;
    // Takes the client and a callback, so the row can be passed straight to client.call.
    std::function<void(SyncClient&, SyncCallback)> operation;
    const char* method;
    const char* path; // below /api/
    std::string body;
    // When false, the test requires that no authorization header is sent at all, not merely an
    // empty one.
    bool bearer; // sent with the token the client holds
};

// Test names and failure messages show the case by its name.
void PrintTo(const RequestCase& c, std::ostream* os)
{
    *os << c.name;
}

// Holds '-', '_', '.', '~', '+', '/' and trailing '=' padding, all accepted by isValidToken, so
// the test shows that each of them reaches the header unchanged.
const char* token = "tok-EN_1.2~3+4/5==";

class SyncRequest : public testing::TestWithParam<RequestCase>
{
};
} // namespace

// Every operation sends its method, path, headers and exact body; the token only where it belongs.
TEST_P(SyncRequest, SendsExactlyThis)
{
    const RequestCase& c = GetParam();
    // Every request is answered 200 with "{}", so result.ok also shows that the client takes an
    // empty object as success; on failure its message is printed.
    RawHttpServer server(RawHttpServer::answering(200, "{}"));
    ClientOnMessageThread client(server.baseUrl());
    client.with([](SyncClient& s) { s.token = token; });

    const SyncResult result = client.call(c.operation);
    EXPECT_TRUE(result.ok) << result.message;
    const auto requests = server.requests();
    // Exactly one recorded request means the operation sent nothing before or after its own call.
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& r = requests.front();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, std::string("/api/") + c.path);
    EXPECT_EQ(r.body, c.body);
    // count comes before at() because at() throws on a missing key; a missing header becomes ""
    // and fails the comparison.
    EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "", "application/json");
    if (c.bearer)
        EXPECT_EQ(r.headers.count("authorization") ? r.headers.at("authorization") : "",
                  std::string("Bearer ") + token);
    else
        EXPECT_EQ(r.headers.count("authorization"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, SyncRequest,
    testing::Values(
        RequestCase{"sendCode", [](SyncClient& s, SyncCallback cb) { s.sendCode("a@b.c", cb); }, "POST",
                    "auth/send-code", R"({"email":"a@b.c"})", false},
        RequestCase{"verifyCodeNoNickname",
                    [](SyncClient& s, SyncCallback cb) { s.verifyCode("a@b.c", "123456", "", cb); }, "POST",
                    "auth/verify", R"({"email":"a@b.c","code":"123456"})", false},
        RequestCase{
            "verifyCodeNickname",
            [](SyncClient& s, SyncCallback cb) { s.verifyCode("a@b.c", "123456", "\xe5\xb0\x8f\"A\"", cb); },
            "POST", "auth/verify", R"({"email":"a@b.c","code":"123456","nickname":"\u5c0f\"A\""})", false},
        RequestCase{"passwordLogin",
                    [](SyncClient& s, SyncCallback cb) { s.passwordLogin("a@b.c", "p\\w\n", cb); }, "POST",
                    "auth/password-login", R"({"email":"a@b.c","password":"p\\w\n"})", false},
        RequestCase{"resetPassword",
                    [](SyncClient& s, SyncCallback cb) { s.resetPassword("a@b.c", "1", "n", "m", cb); },
                    "POST", "auth/password-reset",
                    R"({"email":"a@b.c","code":"1","newPassword":"n","confirmPassword":"m"})", false},
        RequestCase{"setPasswordWithCurrent",
                    [](SyncClient& s, SyncCallback cb) { s.setPassword("old", "new1", "new2", cb); }, "POST",
                    "auth/password-set",
                    R"({"currentPassword":"old","newPassword":"new1","confirmPassword":"new2"})", true},
        RequestCase{"setPasswordFirstTime",
                    [](SyncClient& s, SyncCallback cb) { s.setPassword("", "n", "n", cb); }, "POST",
                    "auth/password-set", R"({"newPassword":"n","confirmPassword":"n"})", true},
        RequestCase{"passwordStatus", [](SyncClient& s, SyncCallback cb) { s.passwordStatus(cb); }, "GET",
                    "auth/password-status", "", true},
        RequestCase{"fetchMe", [](SyncClient& s, SyncCallback cb) { s.fetchMe(cb); }, "GET", "auth/me", "",
                    true},
        RequestCase{"logout", [](SyncClient& s, SyncCallback cb) { s.logout(cb); }, "POST", "auth/logout",
                    "{}", true},
        RequestCase{"updateNickname", [](SyncClient& s, SyncCallback cb) { s.updateNickname("Bo", cb); },
                    "PATCH", "auth/profile", R"({"nickname":"Bo"})", true},
        RequestCase{"pullLibrary", [](SyncClient& s, SyncCallback cb) { s.pullLibrary(cb); }, "GET",
                    "library", "", true},
        RequestCase{"pushLibrary",
                    [](SyncClient& s, SyncCallback cb) { s.pushLibrary("{\r\n  \"tracks\": []\r\n}", cb); },
                    "POST", "library", "{\r\n  \"tracks\": []\r\n}", true},
        RequestCase{"pullSettings", [](SyncClient& s, SyncCallback cb) { s.pullSettings(cb); }, "GET",
                    "settings", "", true},
        RequestCase{"pushSettings",
                    [](SyncClient& s, SyncCallback cb) { s.pushSettings("{\"autoDJ\": true}", cb); }, "POST",
                    "settings", R"({"settings":{"autoDJ": true}})", true}),
    [](const testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// A base URL with or without its final slash gives the same request; with no token held, nothing
// of an Authorization header goes out; a GET never carries a body.
TEST(SyncRequestRoad, BaseUrlSlashAndEmptyToken)
{
    RawHttpServer server(RawHttpServer::answering(200, "{}"));
    // The second base drops the last character, so these two rounds differ only by the final slash
    // and must both reach /api/auth/me.
    for (std::string base : {server.baseUrl(), server.baseUrl().substr(0, server.baseUrl().size() - 1)})
    {
        ClientOnMessageThread client(base);
        EXPECT_TRUE(client.call([](SyncClient& s, SyncCallback cb) { s.fetchMe(cb); }).ok);
    }
    ClientOnMessageThread client(server.baseUrl());
    SyncResult direct;
    // No token is held here, so even with the last field set no Authorization header may go out;
    // the GET's body must also be dropped.
    client.with([&](SyncClient& s) { direct = s.performRequest({"GET", "library", "{\"x\":1}", true}); });
    EXPECT_TRUE(direct.ok);
    const auto requests = server.requests();
    // Two fetchMe calls plus the direct request give three.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests)
    {
        EXPECT_EQ(r.headers.count("authorization"), 0u);
        EXPECT_EQ(r.body, "");
    }
    EXPECT_EQ(requests[0].target, "/api/auth/me");
    EXPECT_EQ(requests[1].target, "/api/auth/me");
}

TEST(SyncRequestRoad, JsonBodies)
{
    EXPECT_EQ(jsonObjectText({}), "{}");
    // Values are raw JSON text inserted unquoted: "1" becomes the number 1, and the nested object
    // is kept as it is.
    EXPECT_EQ(jsonObjectText({{"a", "1"}, {"b", "{\"c\":[]}"}}), R"({"a":1,"b":{"c":[]}})");
    EXPECT_EQ(jsonQuote("plain"), "\"plain\"");
    EXPECT_EQ(jsonQuote("q\"b\\\r\n\t"), R"("q\"b\\\r\n\t")");
    EXPECT_EQ(jsonQuote("\xf0\x9f\x8e\xb5"), R"("\ud83c\udfb5")");
    EXPECT_EQ(jsonQuote("bell\a"), R"("bell\u0007")"); // JUCE writes "\a", which is no JSON escape
}

struct UrlCase
{
    const char* name;
    const char* url;
    bool allowed;
};

// Failure messages show the case by its address.
void PrintTo(const UrlCase& c, std::ostream* os)
{
    *os << c.url;
}

class SyncBaseUrl : public testing::TestWithParam<UrlCase>
{
};

TEST_P(SyncBaseUrl, HttpsOrLoopbackOnly)
{
    // The address is streamed into the message so a failing row names its URL.
    EXPECT_EQ(SyncClient::isAllowedBaseUrl(GetParam().url), GetParam().allowed) << GetParam().url;
}

// Allowed: https in any letter case, or plain http only to a loopback host (127.x.x.x, localhost,
// [::1]). Refused: look-alike hosts, loopback as user info, credentials, other schemes, an empty
// host, an empty string and embedded CR/LF.
INSTANTIATE_TEST_SUITE_P(
    Cases, SyncBaseUrl,
    testing::Values(UrlCase{"https", "https://sync.example.com/api/", true},
                    UrlCase{"upperCaseHttpsWithPort", "HTTPS://sync.example.com:8443/api/", true},
                    UrlCase{"loopbackWithPort", "http://127.0.0.1:8080/api/", true},
                    UrlCase{"loopbackRange", "http://127.10.0.1/api/", true},
                    UrlCase{"localhost", "http://localhost/api/", true},
                    UrlCase{"loopbackIpv6", "http://[::1]:9000/api/", true},
                    UrlCase{"plainHttp", "http://sync.example.com/api/", false},
                    UrlCase{"loopbackLookalikeHost", "http://127.0.0.1.example.com/api/", false},
                    UrlCase{"loopbackAsUserInfo", "http://127.0.0.1@example.com/api/", false},
                    UrlCase{"credentials", "https://user:pw@sync.example.com/api/", false},
                    UrlCase{"file", "file:///etc/passwd", false}, UrlCase{"ftp", "ftp://x/api/", false},
                    UrlCase{"noHost", "https:///api/", false}, UrlCase{"empty", "", false},
                    UrlCase{"headerInjection", "https://sync.example.com/api/\r\nX: y", false}),
    [](const testing::TestParamInfo<UrlCase>& info) { return std::string(info.param.name); });

// A plain-HTTP address that is not loopback is refused before anything is sent.
TEST(SyncRequestRoad, InsecureBaseUrlFailsWithoutConnecting)
{
    ClientOnMessageThread client("http://sync.invalid/api/");
    client.with([](SyncClient& s) { s.token = "abc"; });
    const SyncResult r = client.call([](SyncClient& s, SyncCallback cb) { s.pushLibrary("{}", cb); });
    EXPECT_FALSE(r.ok);
    // Status 0 together with this exact message shows the address check stopped the request, not a
    // network error.
    EXPECT_EQ(r.httpStatus, 0);
    EXPECT_EQ(r.message, "refusing an insecure sync address (HTTPS required)");
}

TEST(SyncRequestRoad, BearerTokenCharacters)
{
    // Accepted tokens use letters, digits and -._~+/ with '=' only as trailing padding; an empty
    // token, padding alone, '=' in the middle, whitespace, CR/LF or a very long string is refused.
    EXPECT_TRUE(SyncClient::isValidToken("abcXYZ019-._~+/"));
    EXPECT_TRUE(SyncClient::isValidToken("abc=="));
    EXPECT_FALSE(SyncClient::isValidToken(""));
    EXPECT_FALSE(SyncClient::isValidToken("=="));
    EXPECT_FALSE(SyncClient::isValidToken("ab=c"));
    EXPECT_FALSE(SyncClient::isValidToken("abc\r\nX-Evil: 1"));
    EXPECT_FALSE(SyncClient::isValidToken("a b"));
    EXPECT_FALSE(SyncClient::isValidToken(std::string(5000, 'a')));
}
