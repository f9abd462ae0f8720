// The guards in front of JUCE's JSON and XML readers, which recurse once per level of nesting and
// overflow the stack on deep enough text from outside (files, settings values, the sync service).

#include "tovanel/JsonSafety.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

using namespace tovanel;

namespace
{
struct NestingCase
{
    const char* name;
    const char* text;
    bool within; // at a limit of 4
};

void PrintTo(const NestingCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string caseName(const testing::TestParamInfo<NestingCase>& info)
{
    return info.param.name;
}

class JsonNesting : public testing::TestWithParam<NestingCase>
{
};

class XmlNesting : public testing::TestWithParam<NestingCase>
{
};

juce::String repeated(const char* text, int times)
{
    return juce::String::repeatedString(text, times);
}
} // namespace

TEST_P(JsonNesting, CountsWhatJucesReaderWouldDescend)
{
    EXPECT_EQ(jsonNestingWithin(juce::String::fromUTF8(GetParam().text), 4), GetParam().within);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonNesting,
    testing::Values(NestingCase{"flat", R"([1, {"a": 2}])", true},
                    NestingCase{"atTheLimit", "[[{\"a\": [1]}]]", true},
                    NestingCase{"overTheLimit", "[[{\"a\": [[1]]}]]", false},
                    NestingCase{"bracketsInAString", R"(["[[[[[[", "{{{{{"])", true},
                    NestingCase{"escapedQuoteInAString", R"(["\"[[[[[[", 1])", true},
                    // JUCE's reader takes single-quoted strings too: a double quote inside one opens no
                    // string, and brackets inside one are no nesting.
                    NestingCase{"doubleQuoteInSingleQuotes", R"(['"', [[[[[1]]]]]])", false},
                    NestingCase{"singleQuoteInDoubleQuotes", R"(["'", [[[[[1]]]]]])", false},
                    NestingCase{"bracketsInSingleQuotes", R"(['[[[[[[', 1])", true},
                    // Closers before the first opener never buy depth for what follows.
                    NestingCase{"strayClosersFirst", "]]]]]]]][[[[[1]]]]]", false}),
    caseName);

// Deep text that slipped past the old count (a double quote inside single quotes hid the rest) is
// refused unread, not read into a stack overflow.
TEST(JsonSafety, DeepTextBehindAQuoteTrickIsRefusedUnread)
{
    const auto deep = "['\"', " + repeated("[", 200000) + repeated("]", 200000) + "]";
    EXPECT_TRUE(parseOutsideJson(deep).isVoid());
    EXPECT_TRUE(parseOutsideJson("]]]]" + repeated("[", 200000) + repeated("]", 200000)).isVoid());
    EXPECT_EQ(parseOutsideJson("['\"', [1]]").size(), 2);
}

TEST_P(XmlNesting, CountsElementsOfPlainXmlAndRefusesTheRest)
{
    EXPECT_EQ(xmlNestingWithin(juce::String::fromUTF8(GetParam().text), 4), GetParam().within);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XmlNesting,
    testing::Values(
        NestingCase{"headerCommentsAndEmptyElements",
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c -->\n<a><b x=\"1\" y='2'/><c/></a>",
                    true},
        NestingCase{"atTheLimit", "<a><a><a><a>text</a></a></a></a>", true},
        NestingCase{"overTheLimit", "<a><a><a><a><a/><a></a></a></a></a></a>", false},
        NestingCase{"references", "<a t=\"&lt;&amp;&quot;&apos;&#10;&#x41;\">x &gt; y</a>", true},
        NestingCase{"tagsInCdata", "<a><![CDATA[<b><b><b><b><b>]]></a>", true},
        NestingCase{"tagsInAComment", "<a><!-- <b><b><b><b><b> --></a>", true},
        NestingCase{"textAfterTheRoot", "<a></a><b><b><b><b><b>", true},
        NestingCase{"nonAsciiText", "<a n=\"\xe6\xb7\xb7\xe9\x9f\xb3\">\xe5\x8e\x8b</a>", true},
        // A DTD's entities become markup in JUCE's reader.
        NestingCase{"dtd", "<!DOCTYPE a [<!ENTITY e \"<b>\">]><a>&e;</a>", false},
        NestingCase{"unknownReference", "<a>&e;</a>", false},
        NestingCase{"tagInAnAttribute", "<a v=\"</a></a>\"><b/></a>", false},
        NestingCase{"unquotedAttribute", "<a v=1></a>", false}, NestingCase{"unclosed", "<a><a>", false},
        NestingCase{"notXml", "[[[", false}, NestingCase{"empty", "", false}),
    caseName);

// What may go to JUCE's XML reader: the known-plugin list as JUCE writes it, however long; any text
// with few tags, well formed or not; nothing deep or with a DTD.
TEST(JsonSafety, XmlReadableByJuce)
{
    juce::KnownPluginList list;
    for (int i = 0; i < 1500; ++i)
    {
        juce::PluginDescription d;
        d.name = "Plug-in " + juce::String(i) + " <&>\"'";
        d.fileOrIdentifier = "/usr/lib/vst3/P" + juce::String(i) + ".vst3";
        d.pluginFormatName = "VST3";
        d.uniqueId = i;
        list.addType(d);
    }
    const auto written = list.createXml()->toString();
    EXPECT_TRUE(xmlReadableByJuce(written));
    auto parsed = parseOutsideXml(written);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->getNumChildElements(), 1500);

    EXPECT_TRUE(xmlReadableByJuce("no markup at all"));
    EXPECT_TRUE(xmlReadableByJuce("<unclosed"));
    EXPECT_TRUE(xmlReadableByJuce(repeated("<a v=1>", 900)));
    EXPECT_FALSE(xmlReadableByJuce(repeated("<a v=1>", 1100)));
    EXPECT_FALSE(xmlReadableByJuce("<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"));

    const auto deep = repeated("<a>", 100000) + repeated("</a>", 100000);
    EXPECT_FALSE(xmlReadableByJuce(deep));
    EXPECT_EQ(parseOutsideXml(deep), nullptr);
}
