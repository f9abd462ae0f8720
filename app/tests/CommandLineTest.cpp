/*
 * Tests the smoke option parser against a table of command lines, then the tokeniser and the
 * resolution of the smoke folder. Each row gives the folder and the seconds expected after
 * parsing. An option takes effect only when two tokens follow it, and the last complete option
 * wins.
 */
#include "tovanel/CommandLine.h"

#include <gtest/gtest.h>

namespace tovanel
{
namespace
{
struct CommandLineCase
{
    const char* name;
    const char* commandLine;
    const char* folder;
    int seconds;
};

void PrintTo(const CommandLineCase& c, std::ostream* os)
{
    *os << c.name;
}

class CommandLineTable : public testing::TestWithParam<CommandLineCase>
{
};

TEST_P(CommandLineTable, ReadsTheSmokeOption)
{
    const CommandLineCase& c = GetParam();
    // The text goes through fromUTF8 so that the Chinese folder row reaches the parser intact.
    const CommandLineOptions options = parseCommandLine(juce::String::fromUTF8(c.commandLine));
    EXPECT_EQ(options.smokeFolder, juce::String::fromUTF8(c.folder));
    EXPECT_EQ(options.smokeSeconds, c.seconds);
}

// The rows show the rules. Only the lowercase option sets anything. A later incomplete option
// keeps the earlier pair. A doubled space gives an empty folder token and so cancels the option.
// The seconds use their leading digits: "30s" gives 30, "x" gives 0, and too many digits clamp to
// 2147483647. "\r\n" splits into an empty seconds token, which gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTable,
    testing::Values(CommandLineCase{"Plain", "--smoke D:\\seed 20", "D:\\seed", 20},
                    CommandLineCase{"Empty", "", "", 0},
                    CommandLineCase{"OneTokenAfter", "--smoke D:\\seed", "", 0},
                    CommandLineCase{"OptionLast", "--smoke", "", 0},
                    CommandLineCase{"LastWins", "--smoke D:\\a 5 --smoke D:\\b 9", "D:\\b", 9},
                    CommandLineCase{"IncompleteLaterIgnored", "--smoke D:\\a 5 --smoke D:\\b", "D:\\a", 5},
                    CommandLineCase{"FolderTokenExaminedToo", "--smoke --smoke D:\\b 3", "D:\\b", 3},
                    CommandLineCase{"TwoSpacesGiveEmptyToken", "--smoke  D:\\seed 20", "", 0},
                    CommandLineCase{"Capitals", "--SMOKE D:\\seed 20", "", 0},
                    CommandLineCase{"ZeroSeconds", "--smoke /s 0", "/s", 0},
                    CommandLineCase{"NegativeSeconds", "--smoke /s -3", "/s", -3},
                    CommandLineCase{"LetterSeconds", "--smoke /s x", "/s", 0},
                    CommandLineCase{"TrailingLetters", "--smoke /s 30s", "/s", 30},
                    CommandLineCase{"Tabs", "--smoke\t/s\t7", "/s", 7},
                    CommandLineCase{"CrLfGivesEmptySecondsToken", "--smoke\n/s\r\n4", "/s", 0},
                    CommandLineCase{"OtherTokensIgnored", "-v --smoke /s 2 extra", "/s", 2},
                    CommandLineCase{"QuotedFolderLosesQuotes", "--smoke \"/my music/seed\" 3",
                                    "/my music/seed", 3},
                    CommandLineCase{"ChineseFolder", "--smoke /音乐/种子 3", "/音乐/种子", 3},
                    CommandLineCase{"HugeSecondsClamped", "--smoke /s 99999999999999", "/s", 2147483647}),
    [](const testing::TestParamInfo<CommandLineCase>& info) { return std::string(info.param.name); });

TEST(CommandLine, TokensKeepQuotedStretchesTogether)
{
    // Each separator ends a token: two spaces leave an empty token between them, a trailing space
    // leaves an empty last token, and the quotes stay inside the token they join.
    const juce::StringArray tokens = tokeniseCommandLine("a \"b c\"  d ");
    ASSERT_EQ(tokens.size(), 5);
    EXPECT_EQ(tokens[0], "a");
    EXPECT_EQ(tokens[1], "\"b c\"");
    EXPECT_EQ(tokens[2], "");
    EXPECT_EQ(tokens[3], "d");
    EXPECT_EQ(tokens[4], "");
}

TEST(CommandLine, RelativeFolderResolvesAgainstWorkingDirectory)
{
    const juce::File cwd("/home/someone/work");
    // Relative paths are joined to the working directory with "./" folded away, absolute paths
    // stay as they are, and an empty path gives a default File.
    EXPECT_EQ(resolveSmokeFolder("seed", cwd).getFullPathName(), "/home/someone/work/seed");
    EXPECT_EQ(resolveSmokeFolder("./out/seed", cwd).getFullPathName(), "/home/someone/work/out/seed");
    EXPECT_EQ(resolveSmokeFolder("/data/seed", cwd).getFullPathName(), "/data/seed");
    EXPECT_EQ(resolveSmokeFolder("", cwd), juce::File());
}
} // namespace
} // namespace tovanel
