/*
 * Checks the UTF-8 conversion helpers against a table of byte sequences, each paired with the
 * bytes the conversion must return. For each case, the pointer-and-length form, the
 * well-formedness test, the juce::String form and the std::string `utf8` form must all agree with
 * that expected output. Separate tests cover null or zero-length input, and hand a converted
 * ill-formed path to juce::File.
 */
#include "tovanel/Utf8Text.h"

#include "AdapterTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace tovanel;
using namespace tovanel::testsupport;

namespace
{
// U+FFFD as UTF-8.
#define REPLACED "\xef\xbf\xbd"

// One table row; its name also becomes the generated test name, so each name must be a valid and
// unique gtest identifier.
struct Utf8Case
{
    const char* name;
    std::string bytes;
    std::string expected; // the bytes as the conversion gives them back
};

// Lets gtest print only the row's name on failure instead of dumping the struct's raw bytes.
void PrintTo(const Utf8Case& c, std::ostream* os)
{
    *os << c.name;
}

class Utf8Table : public testing::TestWithParam<Utf8Case>
{
};
} // namespace

// Every ill-formed sequence becomes one U+FFFD per maximal start of a valid sequence (else per byte);
// well-formed text, up to the last code point, comes back byte for byte.
TEST_P(Utf8Table, ReplacesEachIllFormedSequence)
{
    const Utf8Case& c = GetParam();
    EXPECT_EQ(wellFormedUtf8(c.bytes.data(), c.bytes.size()), c.expected);
    // A sequence counts as well-formed exactly when conversion returns it unchanged, so every row
    // also tests the predicate without needing a separate flag.
    EXPECT_EQ(isWellFormedUtf8(c.bytes), c.bytes == c.expected);

    const juce::String text = textFromUtf8(c.bytes);
    EXPECT_EQ(text.toStdString(), c.expected);
    // The byte count catches extra or dropped bytes; for NulByte the 3 input bytes become 5, since
    // each replacement takes 3 bytes.
    EXPECT_EQ(text.getNumBytesAsUTF8(), c.expected.size());
    // JUCE's own validator also checks the stored buffer, over exactly the expected length.
    EXPECT_TRUE(juce::CharPointer_UTF8::isValidString(text.toRawUTF8(), static_cast<int>(c.expected.size())));
    // Through the std::string form of `utf8` as well.
    EXPECT_EQ(utf8(c.bytes), text);
}

// NulByte builds its input with an explicit length of 3, because a plain literal would end at the
// embedded zero byte.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8Table,
    testing::Values(Utf8Case{"Empty", "", ""}, Utf8Case{"Ascii", "Track 01.mp3", "Track 01.mp3"},
                    Utf8Case{"TwoBytes", "caf\xc3\xa9", "caf\xc3\xa9"},
                    Utf8Case{"ThreeBytes", "\xe6\xb5\x8b\xe8\xaf\x95", "\xe6\xb5\x8b\xe8\xaf\x95"},
                    Utf8Case{"FourBytes", "\xf0\x9f\x8e\xb5", "\xf0\x9f\x8e\xb5"},
                    Utf8Case{"LastBelowSurrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
                    Utf8Case{"FirstAboveSurrogates", "\xee\x80\x80", "\xee\x80\x80"},
                    Utf8Case{"HighestCodePoint", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
                    Utf8Case{"OverlongSlashInTwoBytes", "a\xc0\xafz", "a" REPLACED REPLACED "z"},
                    Utf8Case{"OverlongWithC1", "\xc1\xbf", REPLACED REPLACED},
                    Utf8Case{"OverlongInThreeBytes", "\xe0\x80\xaf", REPLACED REPLACED REPLACED},
                    Utf8Case{"OverlongInFourBytes", "\xf0\x80\x80\xaf", REPLACED REPLACED REPLACED REPLACED},
                    Utf8Case{"HighSurrogate", "\xed\xa0\x80", REPLACED REPLACED REPLACED},
                    Utf8Case{"LowSurrogate", "\xed\xbf\xbf", REPLACED REPLACED REPLACED},
                    Utf8Case{"SurrogatePairEncodedApart", "\xed\xa0\xbd\xed\xb8\x80",
                             REPLACED REPLACED REPLACED REPLACED REPLACED REPLACED},
                    Utf8Case{"AboveU10FFFF", "\xf4\x90\x80\x80", REPLACED REPLACED REPLACED REPLACED},
                    Utf8Case{"LeadF5", "\xf5\x80\x80\x80", REPLACED REPLACED REPLACED REPLACED},
                    Utf8Case{"TruncatedAtTheEnd", "ab\xe6\xb5", "ab" REPLACED},
                    Utf8Case{"TruncatedFourBytes", "\xf0\x9f\x8e", REPLACED},
                    Utf8Case{"TruncatedBeforeAscii", "\xe6\xb5x", REPLACED "x"},
                    Utf8Case{"TruncatedBeforeAnotherLead", "\xc3\xe6\xb5\x8b", REPLACED "\xe6\xb5\x8b"},
                    Utf8Case{"ByteFF", "\xff", REPLACED}, Utf8Case{"ByteFE", "x\xfe", "x" REPLACED},
                    Utf8Case{"ThreeFFAndF0", "\xff\xff\xff\xf0", REPLACED REPLACED REPLACED REPLACED},
                    Utf8Case{"LoneContinuation", "a\x80z", "a" REPLACED "z"},
                    Utf8Case{"ContinuationRun", "\x80\xbf", REPLACED REPLACED},
                    Utf8Case{"NulByte", std::string("a\0b", 3), "a" REPLACED "b"},
                    Utf8Case{"PathWithDoubleSlash", ".eay\xff\xff\xff.//x",
                             ".eay" REPLACED REPLACED REPLACED ".//x"}),
    [](const testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

TEST(Utf8Text, NullOrEmptyBytesGiveEmptyText)
{
    EXPECT_TRUE(textFromUtf8(nullptr, 0).isEmpty());
    EXPECT_TRUE(textFromUtf8("abc", 0).isEmpty());
    // The length bounds the read, so only the first 3 bytes are converted even though more follow.
    EXPECT_EQ(textFromUtf8("abcdef", 3), "abc");
    EXPECT_TRUE(isWellFormedUtf8(nullptr, 0));
}

// JUCE's path handling on the converted text ends, and the path keeps its replaced name and its
// double separator folded.
TEST(Utf8Text, PathWithIllFormedBytesAndADoubleSlashIsHandledByJuce)
{
    // The result lives in a shared_ptr that the lambda copies, so the lambda writes into an object
    // it co-owns rather than into this stack frame.
    auto child = std::make_shared<juce::File>();
    ASSERT_TRUE(returnsWithin(
        [child] { *child = juce::File("/tmp").getChildFile(textFromUtf8(".eay\xff\xff\xff.//x")); }, 30));
    // The expected text goes through the same conversion, so both sides carry identical
    // replacement characters.
    EXPECT_EQ(child->getFullPathName(), textFromUtf8("/tmp/.eay" REPLACED REPLACED REPLACED "./x"));
}
