/*
 * Tests sarvel's JSON value model, reader and writer. The small builders make leaf values by
 * setting the type and one field. `sameAfterRoundTrip` compares a tree with the one read back from
 * its text, allowing for the writer's number rounding. The parse-error table is run as one test
 * per row, and each row checks the exact message and that a failed parse leaves its output as it
 * was. The writer tests fix number text, escapes and the layout at each indent, then write, read,
 * rewrite and reread a tree mixing all of these.
 */
#include "sarvel/json.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

using sarvel::JsonValue;

namespace
{
// Only `type` and `number` are set, so every other field keeps its default; the tests rely on that
// when they compare written text.
JsonValue number(double x)
{
    JsonValue v;
    v.type = JsonValue::Number;
    v.number = x;
    return v;
}

JsonValue string(const std::string& s)
{
    JsonValue v;
    v.type = JsonValue::String;
    v.str = s;
    return v;
}

JsonValue boolean(bool b)
{
    JsonValue v;
    v.type = JsonValue::Bool;
    v.boolean = b;
    return v;
}

// The number the reader gives back for what the writer wrote: integral values below 1e15 exactly,
// everything else as its six-decimal text.
double expectedAfterRoundTrip(double x)
{
    // Integral values under 1e15 in magnitude are written without a fraction and return exactly.
    // Everything else, 1e15 included, goes through "%.6f" here as in the writer: 126.123456789
    // becomes "126.123457", and 1.0/3.0 becomes 0.333333. The buffer holds the widest case,
    // -DBL_MAX, which is 1 + 309 + 7 characters.
    if (std::fabs(x) < 1e15 && x == std::floor(x))
        return x;
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.6f", x);
    return std::strtod(buffer, nullptr);
}

// Compares the meaningful field of each node; `written` is the tree that was written, `read` the
// one read back from its text.
::testing::AssertionResult sameAfterRoundTrip(const JsonValue& written, const JsonValue& read)
{
    // Checked before the type comparison because the writer turns NaN and infinities into `null`,
    // so the read node's type is expected to differ here.
    if (written.type == JsonValue::Number && !std::isfinite(written.number))
    {
        if (read.type != JsonValue::Null)
            return ::testing::AssertionFailure() << "non-finite number did not come back as null";
        return ::testing::AssertionSuccess();
    }
    // The message shows the enum values as integers.
    if (written.type != read.type)
        return ::testing::AssertionFailure() << "type " << written.type << " came back as " << read.type;
    switch (written.type)
    {
    case JsonValue::Null:
        break;
    case JsonValue::Bool:
        if (written.boolean != read.boolean)
            return ::testing::AssertionFailure() << "bool differs";
        break;
    case JsonValue::Number:
        // -0.0 passes the integral branch and returns unchanged; since -0.0 == 0.0, the sign of
        // zero is not checked here.
        if (expectedAfterRoundTrip(written.number) != read.number)
            return ::testing::AssertionFailure() << written.number << " came back as " << read.number;
        break;
    case JsonValue::String:
        if (written.str != read.str)
            return ::testing::AssertionFailure() << "string differs";
        break;
    case JsonValue::Array:
        if (written.items.size() != read.items.size())
            return ::testing::AssertionFailure() << "array length differs";
        for (std::size_t i = 0; i < written.items.size(); ++i)
        {
            // A failure deep in the tree gets one suffix per level, innermost first, so the
            // message traces the path outward.
            auto result = sameAfterRoundTrip(written.items[i], read.items[i]);
            if (!result)
                return result << " (element " << i << ")";
        }
        break;
    case JsonValue::Object:
        if (written.members.size() != read.members.size())
            return ::testing::AssertionFailure() << "member count differs";
        // Members are compared by position, so this requires both the writer and the reader to
        // keep members in their stored order, duplicates included.
        for (std::size_t i = 0; i < written.members.size(); ++i)
        {
            if (written.members[i].first != read.members[i].first)
                return ::testing::AssertionFailure() << "key " << i << " differs";
            auto result = sameAfterRoundTrip(written.members[i].second, read.members[i].second);
            if (!result)
                return result << " (member " << written.members[i].first << ")";
        }
        break;
    }
    return ::testing::AssertionSuccess();
}

// EXPECT rather than ASSERT, so a bad parse is reported and the test goes on with whatever `out`
// holds.
JsonValue parseOrFail(const std::string& text)
{
    JsonValue out;
    std::string error;
    EXPECT_TRUE(sarvel::parseJson(text, out, error)) << "text: " << text << " error: " << error;
    return out;
}

// Makes `depth` opens, then `inner`, then `depth` closes, unreversed. For example, nested(2,
// "[{\"k\":", "0", "}]") gives [{"k":[{"k":0}]}]. Each such open adds two nesting levels, so depth
// 256 reaches 512 and depth 300 reaches 600.
std::string nested(int depth, const std::string& open, const std::string& inner, const std::string& close)
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += open;
    text += inner;
    for (int i = 0; i < depth; ++i)
        text += close;
    return text;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Value model

TEST(JsonValue, DefaultIsNullWithEmptyFields)
{
    const JsonValue v;
    EXPECT_EQ(v.type, JsonValue::Null);
    EXPECT_FALSE(v.boolean);
    EXPECT_EQ(v.number, 0.0);
    EXPECT_TRUE(v.str.empty());
    EXPECT_TRUE(v.items.empty());
    EXPECT_TRUE(v.members.empty());
    // Also fixes the numeric value of the last enumerator and the 4-byte size of the enum type.
    EXPECT_EQ(static_cast<int>(JsonValue::Object), 5);
    EXPECT_EQ(sizeof(JsonValue::Type), 4u);
}

TEST(JsonValue, ConstructorsBuildArrayAndObject)
{
    std::vector<JsonValue> items;
    items.push_back(number(1));
    items.push_back(number(2));
    // The vector constructors pick the type: a vector of values makes an Array, a vector of
    // members makes an Object.
    const JsonValue array(std::move(items));
    EXPECT_EQ(array.type, JsonValue::Array);
    ASSERT_EQ(array.items.size(), 2u);

    std::vector<JsonValue::Member> members;
    members.emplace_back("b", number(1));
    members.emplace_back("a", number(2));
    const JsonValue object(std::move(members));
    EXPECT_EQ(object.type, JsonValue::Object);
    // Members are written in insertion order, not sorted.
    EXPECT_EQ(sarvel::writeJson(object, -1), R"({"b":1,"a":2})");
}

TEST(JsonValue, MoveLeavesSourceEmpty)
{
    JsonValue source = parseOrFail(R"({"k":[1,2,"x"]})");
    source.str = "left over text long enough to live on the heap, not in the small buffer";
    // After move construction, and below after move assignment, the source's string, items and
    // members must all be empty.
    JsonValue target(std::move(source));
    EXPECT_EQ(target.type, JsonValue::Object);
    EXPECT_TRUE(source.str.empty());
    EXPECT_TRUE(source.items.empty());
    EXPECT_TRUE(source.members.empty());

    JsonValue assigned;
    assigned = std::move(target);
    EXPECT_EQ(sarvel::writeJson(assigned, -1), R"({"k":[1,2,"x"]})");
    EXPECT_TRUE(target.members.empty());
}

TEST(JsonValue, MoveAssignFromOwnSubtree)
{
    JsonValue v = parseOrFail(R"([[{"a":[1,2,3]}],4])");
    // Assigning from a node inside the target itself must give that subtree's content, even though
    // the target's old children are being replaced.
    v = std::move(v.items[0]);
    EXPECT_EQ(sarvel::writeJson(v, -1), R"([{"a":[1,2,3]}])");
    v = std::move(v.items[0].members[0].second);
    EXPECT_EQ(sarvel::writeJson(v, -1), "[1,2,3]");
}

TEST(JsonValue, FindAnswersFirstByteEqualKey)
{
    JsonValue v = parseOrFail(R"({"a":1,"A":2,"a":3,"a\u0000b":4})");
    ASSERT_EQ(v.members.size(), 4u);
    ASSERT_NE(v.find("a"), nullptr);
    EXPECT_EQ(v.find("a")->number, 1.0);
    EXPECT_EQ(v.find("A")->number, 2.0);
    EXPECT_EQ(v.find(std::string("a\0b", 3))->number, 4.0);
    EXPECT_EQ(v.find("b"), nullptr);
}

TEST(JsonValue, FindOnNonObjectIsNull)
{
    // The last text holds an object inside an array, and `find` still looks only at the top node.
    for (const char* text : {"null", "true", "1", "\"a\"", "[{\"a\":1}]"})
    {
        const JsonValue v = parseOrFail(text);
        EXPECT_EQ(v.find("a"), nullptr) << text;
    }
    JsonValue array = parseOrFail("[1]");
    array.members.emplace_back("a", number(1)); // a stray member list means nothing on an Array
    EXPECT_EQ(array.find("a"), nullptr);
}

TEST(JsonValue, NonConstFindModifiesInPlace)
{
    JsonValue v = parseOrFail(R"({"a":1,"b":2})");
    v.find("b")->number = 7;
    EXPECT_EQ(sarvel::writeJson(v, -1), R"({"a":1,"b":7})");
}

TEST(JsonValue, SetAppendsInFirstCallOrderAndReplacesInPlace)
{
    JsonValue v;
    // `set` on a default, Null value turns it into an Object. Replacing "z" keeps its first
    // position, while new keys go at the end.
    v.set("z", number(1));
    v.set("a", number(2));
    v.set("z", string("x"));
    v.set("m", boolean(true));
    EXPECT_EQ(v.type, JsonValue::Object);
    EXPECT_EQ(sarvel::writeJson(v, -1), R"({"z":"x","a":2,"m":true})");
}

TEST(JsonValue, SetOnNonObjectMakesAnObjectOfOneMember)
{
    JsonValue v = parseOrFail("[1,2,3]");
    v.set("k", number(5));
    EXPECT_EQ(v.type, JsonValue::Object);
    ASSERT_EQ(v.members.size(), 1u);
    EXPECT_EQ(sarvel::writeJson(v, -1), R"({"k":5})");

    JsonValue s = string("text");
    // The stale member left on a String value must not survive the conversion to Object.
    s.members.emplace_back("stale", number(1));
    s.set("k", number(1));
    EXPECT_EQ(sarvel::writeJson(s, -1), R"({"k":1})");
}

TEST(JsonValue, SetReplacesFirstOfDuplicateKeys)
{
    JsonValue v = parseOrFail(R"({"a":1,"a":2})");
    // Only the first of two equal keys is replaced; the second keeps its value and place.
    v.set("a", number(9));
    EXPECT_EQ(sarvel::writeJson(v, -1), R"({"a":9,"a":2})");
}

// ---------------------------------------------------------------------------------------------
// Reader: every failure, with its exact message, leaves the output untouched

struct ParseErrorCase
{
    // `text` is the reader's input and `message` the exact error text expected from it.
    std::string text;
    std::string message;
};

// Some texts are a million bytes long; show only their start in listings and failures.
void PrintTo(const ParseErrorCase& c, std::ostream* os)
{
    *os << "\"" << c.message << "\" from " << c.text.size() << " bytes starting "
        << ::testing::PrintToString(c.text.substr(0, 24));
}

// Empty fixture; each instance gets one `ParseErrorCase` through GetParam().
class JsonParseError : public ::testing::TestWithParam<ParseErrorCase>
{
};

TEST_P(JsonParseError, GivesMessageAndLeavesOutputAlone)
{
    const ParseErrorCase& c = GetParam();
    // The output starts as a String with a stray item, and `error` starts as "old". This shows
    // that a failure writes the message but leaves every field of the output as it was.
    JsonValue out = string("before");
    out.items.push_back(number(1));
    std::string error = "old";
    EXPECT_FALSE(sarvel::parseJson(c.text, out, error));
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(out.type, JsonValue::String);
    EXPECT_EQ(out.str, "before");
    EXPECT_EQ(out.items.size(), 1u);
}

const ParseErrorCase kParseErrors[] = {
    {"", "unexpected end of input"},
    {" \t\r\n ", "unexpected end of input"},
    {"[", "unexpected end of input"},
    {"[1,", "unexpected end of input"},
    {R"({"a":)", "unexpected end of input"},
    {"\xEF\xBB\xBF{}", "expected value"},
    {"\f1", "expected value"},
    {"[1,]", "expected value"},
    {"]", "expected value"},
    {",", "expected value"},
    {":", "expected value"},
    {"x", "expected value"},
    {"Infinity", "expected value"},
    {"\xE4\xB8\xAD", "expected value"},
    {"tru", "bad literal"},
    {"trUe", "bad literal"},
    {"fals", "bad literal"},
    {"falsy", "bad literal"},
    {"nul", "bad literal"},
    {"nan", "bad literal"},
    {"-", "bad number"},
    {"--1", "bad number"},
    {"+-1", "bad number"},
    {".", "bad number"},
    {"e5", "bad number"},
    {"1e999", "bad number"},
    {"-1e999", "bad number"},
    {"1e-999", "bad number"},
    {"[1e400]", "bad number"},
    {"\"abc", "unterminated string"},
    {"\"abc\\", "unterminated string"},
    {"\"\\u0041", "unterminated string"},
    {R"({"key)", "unterminated string"},
    {R"("\x")", "bad escape"},
    {R"("\U0041")", "bad escape"},
    {R"("\')", "bad escape"},
    {R"({"a\q":1})", "bad escape"},
    {"\"\\u12", "bad \\u escape"},
    {R"("\u12G4")", "bad \\u escape"},
    {R"("\u")", "bad \\u escape"},
    {R"("\u 123")", "bad \\u escape"},
    {"[1 2]", "expected ',' or ']' in array"},
    {"[1", "expected ',' or ']' in array"},
    {"[1}", "expected ',' or ']' in array"},
    {"[truex]", "expected ',' or ']' in array"},
    {"{", "expected object key"},
    {"{1:2}", "expected object key"},
    {R"({"a":1,})", "expected object key"},
    {R"({"a":1, })", "expected object key"},
    {"{'a':1}", "expected object key"},
    {R"({"a" 1})", "expected ':' in object"},
    {R"({"a")", "expected ':' in object"},
    {R"({"a"=1})", "expected ':' in object"},
    {R"({"a":1 "b":2})", "expected ',' or '}' in object"},
    {R"({"a":1)", "expected ',' or '}' in object"},
    {R"({"a":1])", "expected ',' or '}' in object"},
    {std::string(513, '['), "nesting too deep"},
    {nested(513, R"({"a":)", "1", "}"), "nesting too deep"},
    {nested(300, "[{\"k\":", "0", "}]"), "nesting too deep"},
    {std::string(1000000, '['), "nesting too deep"},
};

namespace
{
// A case as a test name: its message in CamelCase and its place in the table ("BadNumber_17").
std::string parseErrorName(const ::testing::TestParamInfo<ParseErrorCase>& info)
{
    // Keeps letters and digits, upper-cases the first of each run and drops everything else, then
    // adds the row index. For example, row 41, "expected ',' or ']' in array", becomes
    // "ExpectedOrInArray_41". The index keeps rows with the same message apart, and the result
    // contains only characters allowed in gtest names.
    std::string name;
    bool wordStart = true;
    for (const char ch : info.param.message)
    {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) != 0)
            name += wordStart ? static_cast<char>(std::toupper(c)) : ch;
        wordStart = std::isalnum(c) == 0;
    }
    return name + "_" + std::to_string(info.index);
}
} // namespace

INSTANTIATE_TEST_SUITE_P(Table, JsonParseError, ::testing::ValuesIn(kParseErrors), parseErrorName);

TEST(JsonParse, TrailingCharactersKeepTheValueRead)
{
    // These texts fail with "trailing characters", yet unlike the error table the value read
    // before the extra bytes is left in `out`. A vertical tab and a NUL byte count as trailing,
    // not as whitespace or the end of input.
    struct
    {
        std::string text;
        const char* compact;
    } cases[] = {{"truex", "true"},
                 {"1 2", "1"},
                 {R"({"a":[1]} x)", R"({"a":[1]})"},
                 {"null\v", "null"},
                 {std::string("1\0", 2), "1"},
                 {"\"a\"\"b\"", R"("a")"}};
    for (const auto& c : cases)
    {
        JsonValue out;
        std::string error;
        EXPECT_FALSE(sarvel::parseJson(c.text, out, error)) << c.text;
        EXPECT_EQ(error, "trailing characters after JSON value") << c.text;
        EXPECT_EQ(sarvel::writeJson(out, -1), c.compact) << c.text;
    }
}

TEST(JsonParse, SuccessLeavesErrorTextAlone)
{
    JsonValue out;
    std::string error = "untouched";
    // Space, CR, LF and tab are skipped on both sides of the value.
    EXPECT_TRUE(sarvel::parseJson(" \r\n\t42 \r\n\t", out, error));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(out.type, JsonValue::Number);
    EXPECT_EQ(out.number, 42.0);
}

TEST(JsonParse, ReplacesWholeOutput)
{
    // A successful parse replaces every field, so members left from the earlier Object are gone.
    JsonValue out = parseOrFail(R"({"a":[1,2]})");
    std::string error;
    ASSERT_TRUE(sarvel::parseJson("7", out, error));
    EXPECT_EQ(out.type, JsonValue::Number);
    EXPECT_TRUE(out.members.empty());
}

TEST(JsonParse, TopLevelKinds)
{
    EXPECT_EQ(parseOrFail("null").type, JsonValue::Null);
    EXPECT_TRUE(parseOrFail("true").boolean);
    EXPECT_EQ(parseOrFail("false").type, JsonValue::Bool);
    EXPECT_FALSE(parseOrFail("false").boolean);
    EXPECT_EQ(parseOrFail("\"s\"").str, "s");
    EXPECT_EQ(parseOrFail("[]").type, JsonValue::Array);
    EXPECT_EQ(parseOrFail("{ }").type, JsonValue::Object);
    EXPECT_EQ(parseOrFail("[ ]").items.size(), 0u);
}

// A leading '+', leading zeros, a bare leading or trailing '.' and a dangling exponent are all
// accepted. The whole run of number characters is consumed even where the conversion stops early:
// "1.2.3" reads 1.2 with no trailing-character error. A run from which nothing converts fails as
// "bad number" (see the table).
TEST(JsonParse, NumbersThroughTheStandardConversion)
{
    struct
    {
        const char* text;
        double value;
    } cases[] = {{"42", 42},  {"-7", -7},      {"+1", 1},       {"007", 7},          {".5", 0.5},
                 {"5.", 5},   {"-.25", -0.25}, {"1.2.3", 1.2},  {"1e", 1},           {"1e+", 1},
                 {"1-2", 1},  {"1E2", 100},    {"2e-3", 0.002}, {"126.000000", 126}, {"1.5e308", 1.5e308},
                 {"0.1", 0.1}};
    for (const auto& c : cases)
    {
        const JsonValue v = parseOrFail(c.text);
        EXPECT_EQ(v.type, JsonValue::Number) << c.text;
        EXPECT_EQ(v.number, c.value) << c.text;
    }
    const JsonValue negativeZero = parseOrFail("-0");
    EXPECT_EQ(negativeZero.number, 0.0);
    // The sign of negative zero is kept, which == alone cannot show.
    EXPECT_TRUE(std::signbit(negativeZero.number));
}

TEST(JsonParse, StringBytesAndEscapes)
{
    struct
    {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"\"a\nb\"", "a\nb"},
        {"\"\x01\x7F\"", "\x01\x7F"},
        {R"("\u00e9")", "\xC3\xA9"},
        {R"("\u00E9")", "\xC3\xA9"},
        {R"("\u0041")", "A"},
        {R"("\u4e2d")", "\xE4\xB8\xAD"},
        {R"("\ud83d\ude00")", "\xED\xA0\xBD\xED\xB8\x80"},
        {R"("\u0000")", std::string("\0", 1)},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {"\"\xFF\xFE invalid UTF-8\"", "\xFF\xFE invalid UTF-8"},
        {"\"\xE6\xB5\x8B\xE8\xAF\x95\"", "\xE6\xB5\x8B\xE8\xAF\x95"},
        {std::string("\"a\0b\"", 5), std::string("a\0b", 3)},
    };
    for (const auto& c : cases)
    {
        const JsonValue v = parseOrFail(c.text);
        EXPECT_EQ(v.type, JsonValue::String) << c.text;
        EXPECT_EQ(v.str, c.bytes) << c.text;
    }
}

TEST(JsonParse, DuplicateKeysAreAllStoredInOrder)
{
    // Every duplicate is stored, in text order, while `find` still answers with the first.
    const JsonValue v = parseOrFail(R"({"k":1,"j":2,"k":3})");
    ASSERT_EQ(v.members.size(), 3u);
    EXPECT_EQ(v.members[0].first, "k");
    EXPECT_EQ(v.members[2].first, "k");
    EXPECT_EQ(v.members[2].second.number, 3.0);
    EXPECT_EQ(v.find("k")->number, 1.0);
}

TEST(JsonParse, NestingUpToTheLimitIsRead)
{
    // 512 brackets parse. The innermost array is empty, so walking first elements takes 511 steps.
    const JsonValue arrays = parseOrFail(std::string(512, '[') + std::string(512, ']'));
    const JsonValue* v = &arrays;
    int depth = 0;
    while (v->type == JsonValue::Array && !v->items.empty())
    {
        v = &v->items[0];
        ++depth;
    }
    EXPECT_EQ(depth, 511);
    parseOrFail(nested(512, R"({"a":)", "1", "}"));
    parseOrFail(nested(256, "[{\"k\":", "0", "}]"));
}

// ---------------------------------------------------------------------------------------------
// Writer

TEST(JsonWrite, EmptyContainersAtAnyIndent)
{
    // An empty container stays "[]" or "{}" on one line at every indent, with no newline inside.
    for (int indent : {-1, 0, 2, 4})
    {
        EXPECT_EQ(sarvel::writeJson(JsonValue(std::vector<JsonValue>{}), indent), "[]");
        EXPECT_EQ(sarvel::writeJson(JsonValue(std::vector<JsonValue::Member>{}), indent), "{}");
    }
}

TEST(JsonWrite, NumberFormats)
{
    struct
    {
        double x;
        const char* text;
    } cases[] = {
        {3.0, "3"},
        {-7, "-7"},
        {0, "0"},
        {-0.0, "-0"},
        {2.5, "2.500000"},
        {-0.125, "-0.125000"},
        {0.1, "0.100000"},
        {1e-7, "0.000000"},
        {126.0000001, "126.000000"},
        {999999999999999.0, "999999999999999"},
        {-999999999999999.0, "-999999999999999"},
        {1e15, "1000000000000000.000000"},
        {-1e15, "-1000000000000000.000000"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sarvel::writeJson(number(c.x), -1), c.text) << c.x;
}

TEST(JsonWrite, HugeNumbersAreWrittenWholeAndReadBackExactly)
{
    // Large magnitudes are written in full positional form, never with an exponent, and read back
    // exactly. -DBL_MAX gives a sign, 309 integer digits and ".000000".
    for (double x : {1e32, -3.5e40, 1e300, DBL_MAX, -DBL_MAX})
    {
        const std::string text = sarvel::writeJson(number(x), -1);
        EXPECT_GT(text.size(), 39u);
        EXPECT_EQ(text.substr(text.size() - 7), ".000000");
        const JsonValue back = parseOrFail(text);
        EXPECT_EQ(back.number, x) << text;
    }
    EXPECT_EQ(sarvel::writeJson(number(-DBL_MAX), -1).size(), 1 + 309 + 7u);
}

TEST(JsonWrite, StringEscapes)
{
    struct
    {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"\t\"\\\x01", R"("\t\"\\\u0001")"},
        {"\b\f", R"("\u0008\u000c")"},
        {"\n\r\x1F", R"("\n\r\u001f")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"/\x7F", "\"/\x7F\""},
        {"\xE6\xB7\xB7\xE9\x9F\xB3", "\"\xE6\xB7\xB7\xE9\x9F\xB3\""},
        {"\xFF", "\"\xFF\""},
        {"", "\"\""},
    };
    for (const auto& c : cases)
    {
        std::string out = "prefix";
        sarvel::escapeJsonString(c.bytes, out);
        EXPECT_EQ(out, "prefix" + c.text);
        EXPECT_EQ(sarvel::writeJson(string(c.bytes), 2), c.text);
    }
}

TEST(JsonWrite, IndentedAndCompactLayouts)
{
    // At indent n each level adds n spaces and a key is followed by ": ". At indent 0 there are
    // still line breaks but no indentation. Commas end lines, and empty containers stay inline.
    const JsonValue v = parseOrFail(R"({"a":[1,{"b":null,"c":[]}],"d":{},"e":true})");
    EXPECT_EQ(sarvel::writeJson(v, -1), R"({"a":[1,{"b":null,"c":[]}],"d":{},"e":true})");
    EXPECT_EQ(sarvel::writeJson(v, 2), "{\n"
                                       "  \"a\": [\n"
                                       "    1,\n"
                                       "    {\n"
                                       "      \"b\": null,\n"
                                       "      \"c\": []\n"
                                       "    }\n"
                                       "  ],\n"
                                       "  \"d\": {},\n"
                                       "  \"e\": true\n"
                                       "}");
    EXPECT_EQ(sarvel::writeJson(v, 0), "{\n"
                                       "\"a\": [\n"
                                       "1,\n"
                                       "{\n"
                                       "\"b\": null,\n"
                                       "\"c\": []\n"
                                       "}\n"
                                       "],\n"
                                       "\"d\": {},\n"
                                       "\"e\": true\n"
                                       "}");
    EXPECT_EQ(sarvel::writeJson(parseOrFail("[1,[2]]"), 3), "[\n   1,\n   [\n      2\n   ]\n]");
}

TEST(JsonWrite, CompactFormHasNoSpaceOutsideStrings)
{
    const JsonValue v = parseOrFail(R"( { "a b" : [ 1 , " x " ] , "c" : { "d" : false } } )");
    EXPECT_EQ(sarvel::writeJson(v, -1), R"({"a b":[1," x "],"c":{"d":false}})");
    // Any negative indent gives the compact form.
    EXPECT_EQ(sarvel::writeJson(v, -5), R"({"a b":[1," x "],"c":{"d":false}})");
}

// The tree covers a string and a key containing all 256 byte values, numbers on both sides of the
// 1e15 rule, non-finite numbers that must come back as null, every leaf kind, and about a hundred
// levels of nesting, well under the 512 limit.
TEST(JsonWrite, RoundTripAtEveryIndent)
{
    std::string everyByte;
    for (int b = 0; b < 256; ++b)
        everyByte.push_back(static_cast<char>(b));

    JsonValue tree;
    tree.set("every byte", string(everyByte));
    tree.set(everyByte, string("key with every byte"));
    tree.set("\xE6\xA0\x87\xE9\xA2\x98", string("\xE6\xAD\x8C"));
    std::vector<JsonValue> numbers;
    // 1e14 + 1 stays on the exact integral branch. 1e15 + 0.5 takes the six-decimal branch, whose
    // text "1000000000000000.500000" still reads back exactly.
    for (double x : {0.0, -0.0, 1.0, -1.0, 0.5, 1.0 / 3.0, 126.123456789, -99.0, 44100.0, 1e14 + 1, 1e15,
                     1e15 + 0.5, 1e20, 1e-9, 1e300, -DBL_MAX, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()})
        numbers.push_back(number(x));
    tree.set("numbers", JsonValue(std::move(numbers)));
    std::vector<JsonValue> mixed;
    mixed.push_back(JsonValue());
    mixed.push_back(boolean(true));
    mixed.push_back(boolean(false));
    mixed.push_back(JsonValue(std::vector<JsonValue>{}));
    mixed.push_back(JsonValue(std::vector<JsonValue::Member>{}));
    tree.set("mixed", JsonValue(std::move(mixed)));
    JsonValue deep = parseOrFail(nested(100, "[", "{\"x\":[1]}", "]"));
    tree.set("deep", std::move(deep));

    // Indent 1 is included so a one-space step is covered as well as the usual widths.
    for (int indent : {-1, 0, 1, 2, 4})
    {
        const std::string text = sarvel::writeJson(tree, indent);
        JsonValue back;
        std::string error;
        ASSERT_TRUE(sarvel::parseJson(text, back, error)) << "indent " << indent << ": " << error;
        EXPECT_TRUE(sameAfterRoundTrip(tree, back)) << "indent " << indent;
        // After the first trip has rounded the numbers, the text is a fixed point.
        const std::string again = sarvel::writeJson(back, indent);
        JsonValue backAgain;
        ASSERT_TRUE(sarvel::parseJson(again, backAgain, error));
        // The second write and the third must be byte-identical once the first trip has rounded
        // the numbers.
        EXPECT_TRUE(sarvel::writeJson(backAgain, indent) == again) << "indent " << indent;
    }
}
