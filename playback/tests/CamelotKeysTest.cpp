/*
 * Table-driven tests of camelotScore and parseCamelotCode. Each score pair is checked in both
 * argument orders. Each parse case checks either the number and minor flag it yields, or that a
 * refused code leaves the number untouched. safeName turns each code into a legal test name.
 */
#include "tovanel/CamelotKeys.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace
{
// Test names allow letters, digits and underscores only.
std::string safeName(const char* code)
{
    std::string name;
    // The cast keeps isalnum away from negative char values; every other character becomes an
    // underscore.
    for (const char* c = code; *c != 0; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    // An empty code would give an empty name part, so it is given a word instead.
    return name.empty() ? "empty" : name;
}
} // namespace

struct CamelotPair
{
    const char* a;
    const char* b;
    int score;
};

// GoogleTest uses these PrintTo overloads to show the parameter in failure messages.
void PrintTo(const CamelotPair& p, std::ostream* os)
{
    *os << '"' << p.a << "\" / \"" << p.b << "\" -> " << p.score;
}

class CamelotScoreTable : public testing::TestWithParam<CamelotPair>
{
};

TEST_P(CamelotScoreTable, ScoresThePair)
{
    const auto& p = GetParam();
    EXPECT_EQ(tovanel::camelotScore(p.a, p.b), p.score) << p.a << " / " << p.b;
    EXPECT_EQ(tovanel::camelotScore(p.b, p.a), p.score) << "symmetric: " << p.b << " / " << p.a;
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, CamelotScoreTable,
    testing::Values(CamelotPair{"6A", "6A", 40}, CamelotPair{"06A", "6A", 30}, CamelotPair{"6A", "6B", 30},
                    CamelotPair{"6A", "7A", 20}, CamelotPair{"12A", "1A", 20}, CamelotPair{"12B", "11B", 20},
                    CamelotPair{"6A", "7B", 0}, CamelotPair{"6A", "8A", 0}, CamelotPair{"6a", "6a", 0},
                    CamelotPair{"13A", "13A", 0}, CamelotPair{"0A", "0A", 0}, CamelotPair{"", "6A", 0},
                    CamelotPair{"A", "A", 0}, CamelotPair{" 6A", "6A", 30}, CamelotPair{"+6A", "7A", 20},
                    CamelotPair{"6xA", "6A", 30}, CamelotPair{"99999999999A", "1A", 0}),
    [](const testing::TestParamInfo<CamelotPair>& info)
    { return std::to_string(info.index) + "_" + safeName(info.param.a) + "_" + safeName(info.param.b); });

struct CamelotCode
{
    const char* code;
    bool parses;
    int number;
    bool minor;
};

void PrintTo(const CamelotCode& c, std::ostream* os)
{
    *os << '"' << c.code << '"';
}

class CamelotParseTable : public testing::TestWithParam<CamelotCode>
{
};

TEST_P(CamelotParseTable, ReadsTheCode)
{
    const auto& c = GetParam();
    // The sentinel makes it visible whether a failed parse wrote to the number.
    int number = -99;
    bool minor = false;
    ASSERT_EQ(tovanel::parseCamelotCode(c.code, number, minor), c.parses) << '"' << c.code << '"';
    if (c.parses)
    {
        EXPECT_EQ(number, c.number);
        EXPECT_EQ(minor, c.minor);
    }
    else
    {
        EXPECT_EQ(number, -99) << "a failed parse leaves the number alone";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, CamelotParseTable,
    testing::Values(CamelotCode{"1A", true, 1, true}, CamelotCode{"12B", true, 12, false},
                    CamelotCode{"08B", true, 8, false}, CamelotCode{"\t 5A", true, 5, true},
                    CamelotCode{"+3B", true, 3, false}, CamelotCode{"4 A", true, 4, true},
                    CamelotCode{"-1A", false, 0, false}, CamelotCode{"13A", false, 0, false},
                    CamelotCode{"0B", false, 0, false}, CamelotCode{"5C", false, 0, false},
                    CamelotCode{"5b", false, 0, false}, CamelotCode{"B", false, 0, false},
                    CamelotCode{"xA", false, 0, false}, CamelotCode{"", false, 0, false},
                    CamelotCode{"2147483648A", false, 0, false}),
    [](const testing::TestParamInfo<CamelotCode>& info)
    { return std::to_string(info.index) + "_" + safeName(info.param.code); });
