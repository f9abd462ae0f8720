/*
 * Checks SyncClient::parseResponse against a table of server answers, each paired with the outcome
 * it must give. ParseCase holds one answer's text and HTTP status beside the expected ok flag,
 * code, message and time fields, and the parameterized test compares every field for each case.
 * Two further tests cover what the table does not: the token, password flag and user fields, and
 * the shortening of long messages.
 */
#include "tovanel/SyncClient.h"

#include <gtest/gtest.h>

using namespace tovanel;

namespace
{
struct ParseCase
{
    // Used both as the test's name suffix and in failure output.
    const char* name;
    const char* text;
    int status;
    bool ok;
    int code;
    std::string message;
    // Default to zero, so only the cases that carry times need to give them.
    juce::int64 expiresAt = 0;
    juce::int64 updatedAt = 0;
};

// Test names and failure messages show the case by its name.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

// Empty fixture; it exists only to take ParseCase as its parameter.
class ParseResponse : public testing::TestWithParam<ParseCase>
{
};
} // namespace

TEST_P(ParseResponse, FollowsTheRules)
{
    const ParseCase& c = GetParam();
    const SyncResult r = SyncClient::parseResponse(juce::String::fromUTF8(c.text), c.status);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.httpStatus, c.status);
    // Without an integer "code", the HTTP status stands in: "{}" at 200 gives code 200, which
    // counts as success, while at 201 it gives 201, which does not.
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.expiresAt, c.expiresAt);
    EXPECT_EQ(r.updatedAt, c.updatedAt);
    // Even empty or unreadable answers keep their raw text.
    EXPECT_EQ(r.body, juce::String::fromUTF8(c.text)); // kept in every outcome
}

// The last argument names each instantiated test after its case, so a failure reads as, say,
// Rules/ParseResponse.codeFraction.
INSTANTIATE_TEST_SUITE_P(
    Rules, ParseResponse,
    testing::Values(
        ParseCase{"emptyBody", "", 200, false, 0, "empty response"},
        ParseCase{"emptyBody401", "", 401, false, 0, "empty response"},
        ParseCase{"invalidJson", "{\"code\":", 200, false, 0, "bad JSON response"},
        ParseCase{"whiteSpace", "  \n", 200, false, 0, "bad JSON response"},
        ParseCase{"array", "[{\"code\":0}]", 200, false, 0, "bad JSON response"},
        ParseCase{"bareValue", "42", 200, false, 0, "bad JSON response"},
        ParseCase{"html500", "<html><body>Internal Server Error</body></html>", 500, false, 0,
                  "bad JSON response"},
        ParseCase{"emptyObject", "{}", 200, true, 200, "OK"},
        ParseCase{"codeZero", R"({"code":0})", 200, true, 0, "OK"},
        ParseCase{"created201WithoutCode", "{}", 201, false, 201, "HTTP 201"},
        ParseCase{"noContent204WithCodeZero", R"({"code":0})", 204, true, 0, "OK"},
        ParseCase{"code401InA200", R"({"code":401})", 200, false, 401, "HTTP 200"},
        ParseCase{"status500", "{}", 500, false, 500, "HTTP 500"},
        ParseCase{"status401WithMessage", R"({"code":401,"message":"login required"})", 401, false, 401,
                  "login required"},
        ParseCase{"messageWinsOnSuccess", R"({"code":0,"message":"saved"})", 200, true, 0, "saved"},
        ParseCase{"messageNumber", R"({"code":3,"message":12})", 200, false, 3, "12"},
        ParseCase{"codeFraction", R"({"code":0.5})", 200, true, 200, "OK"},
        ParseCase{"codeString", R"({"code":"0"})", 200, true, 200, "OK"},
        ParseCase{"codeBoolean", R"({"code":false})", 400, false, 400, "HTTP 400"},
        ParseCase{"expiresFraction", R"({"expiresAt":12.9})", 200, true, 200, "OK", 12, 0},
        ParseCase{"expiresBeyond32Bits", R"({"expiresAt":1765630000123,"updatedAt":7})", 200, true, 200, "OK",
                  1765630000123, 7},
        ParseCase{"expiresString", R"({"expiresAt":"12","updatedAt":true})", 200, true, 200, "OK", 0, 0},
        ParseCase{"messageControlCharacters", "{\"code\":1,\"message\":\"a\\r\\nb\\u0007c\\u202ed\"}", 200,
                  false, 1, "a  b c d"},
        ParseCase{"deeplyNested",
                  "{\"a\":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
                  "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}",
                  200, false, 0, "bad JSON response"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(ParseResponseFields, TokenUserAndPassword)
{
    const SyncResult r = SyncClient::parseResponse(
        R"({"code":0,"token":"abc","hasPassword":true,"user":{"id":7,"email":"a@b.c","nickname":"\ud83c\udfb5","avatarUrl":null}})",
        200);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.token, "abc");
    EXPECT_TRUE(r.hasPassword);
    // The numeric id 7 is expected back as the text "7", and a null avatarUrl as empty text.
    EXPECT_EQ(r.user.id, "7");
    EXPECT_EQ(r.user.email, "a@b.c");
    // The escaped surrogate pair must arrive as one four-byte UTF-8 character, not two broken
    // halves.
    EXPECT_EQ(r.user.nickname, "\xf0\x9f\x8e\xb5");
    EXPECT_EQ(r.user.avatarUrl, "");

    // Fields of the wrong JSON type are left at their defaults instead of being converted.
    const SyncResult wrongTypes =
        SyncClient::parseResponse(R"({"token":12,"hasPassword":"yes","user":"someone"})", 200);
    EXPECT_EQ(wrongTypes.token, "");
    EXPECT_FALSE(wrongTypes.hasPassword);
    EXPECT_EQ(wrongTypes.user.email, "");
}

// A message is cut to a bounded length before anyone shows it.
TEST(ParseResponseFields, LongMessageIsShortened)
{
    const std::string longText(5000, 'x');
    const SyncResult r =
        SyncClient::parseResponse(("{\"code\":1,\"message\":\"" + longText + "\"}").c_str(), 400);
    // 5000 characters are cut to 200 plus a three-byte ellipsis, 203 bytes, well under the bound.
    EXPECT_LT(r.message.size(), 300u);
    EXPECT_EQ(r.message.substr(0, 10), "xxxxxxxxxx");
}
