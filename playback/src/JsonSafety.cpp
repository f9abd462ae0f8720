#include "tovanel/JsonSafety.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace tovanel
{
bool jsonNestingWithin(const juce::String& text, int maxDepth)
{
    int depth = 0;
    juce::juce_wchar quote = 0; // the quote of the string we are in (JUCE's reader takes ' as well as ")
    bool escaped = false;
    for (auto p = text.getCharPointer(); !p.isEmpty(); ++p)
    {
        const juce::juce_wchar c = *p;
        if (quote != 0)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '"' || c == '\'')
            quote = c;
        else if (c == '[' || c == '{')
        {
            if (++depth > maxDepth)
                return false;
        }
        else if ((c == ']' || c == '}') && depth > 0) // a stray closer never buys depth for later
            --depth;
    }
    return true;
}

juce::var parseOutsideJson(const juce::String& text, int maxDepth)
{
    if (!jsonNestingWithin(text, maxDepth))
        return {};
    juce::var result;
    if (juce::JSON::parse(text, result).failed())
        return {};
    return result;
}

namespace
{
// A strict reading of the XML that JUCE's writer produces (our settings file, the known-plugin list):
// an optional header, comments and processing instructions, elements with quoted attributes, text
// and CDATA, and only the five named and the numeric character references. Anything else (a DTD,
// whose entities JUCE's reader expands into markup, a stray "<", an odd tag) is refused. For text
// it accepts, JUCE's reader recurses no deeper than the element nesting counted here.
class PlainXmlScan
{
  public:
    explicit PlainXmlScan(juce::String::CharPointerType text) : p(text) {}

    bool nestsWithin(int maxDepth)
    {
        skipSpaceCommentsAndInstructions();
        int depth = 0;
        for (;;)
        {
            if (*p != '<')
                return false;
            if (startsWith("<!--"))
            {
                if (!skipPast("-->"))
                    return false;
            }
            else if (startsWith("<![CDATA["))
            {
                if (depth == 0 || !skipPast("]]>"))
                    return false;
            }
            else if (startsWith("<?"))
            {
                if (!skipPast("?>"))
                    return false;
            }
            else if (startsWith("</"))
            {
                p += 2;
                if (depth == 0 || !name())
                    return false;
                skipSpace();
                if (*p != '>')
                    return false;
                ++p;
                if (--depth == 0)
                    return true; // the reader stops after the root element
            }
            else
            {
                ++p;
                bool empty = false;
                if (!startTag(empty))
                    return false;
                if (!empty && ++depth > maxDepth)
                    return false;
                if (depth == 0)
                    return true; // an empty root element
            }
            if (!textUpToNextTag())
                return false;
        }
    }

  private:
    static bool isNameChar(juce::juce_wchar c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-' || c == ':' || c == '.';
    }
    static bool isSpace(juce::juce_wchar c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    bool startsWith(const char* prefix) const
    {
        auto q = p;
        for (; *prefix != 0; ++prefix, ++q)
            if (*q != static_cast<juce::juce_wchar>(*prefix))
                return false;
        return true;
    }

    bool skipPast(const char* terminator)
    {
        for (; !p.isEmpty(); ++p)
            if (startsWith(terminator))
            {
                p += static_cast<int>(std::strlen(terminator));
                return true;
            }
        return false;
    }

    void skipSpace()
    {
        while (isSpace(*p))
            ++p;
    }

    void skipSpaceCommentsAndInstructions()
    {
        for (;;)
        {
            skipSpace();
            if (!(startsWith("<!--") ? skipPast("-->") : startsWith("<?") && skipPast("?>")))
                return;
        }
    }

    bool name()
    {
        if (!isNameChar(*p))
            return false;
        while (isNameChar(*p))
            ++p;
        return true;
    }

    // At "&": one of the references JUCE's reader and ours read alike.
    bool reference()
    {
        ++p;
        for (const char* named : {"amp;", "lt;", "gt;", "quot;", "apos;"})
            if (startsWith(named))
            {
                p += static_cast<int>(std::strlen(named));
                return true;
            }
        if (*p != '#')
            return false;
        ++p;
        const bool hex = *p == 'x';
        if (hex)
            ++p;
        int digits = 0;
        for (; hex ? juce::CharacterFunctions::getHexDigitValue(*p) >= 0 : (*p >= '0' && *p <= '9'); ++p)
            ++digits;
        if (digits == 0 || digits > 8 || *p != ';')
            return false;
        ++p;
        return true;
    }

    // After "<": the name, quoted attributes, then ">" or "/>".
    bool startTag(bool& empty)
    {
        if (!name())
            return false;
        for (;;)
        {
            skipSpace();
            if (startsWith("/>"))
            {
                p += 2;
                empty = true;
                return true;
            }
            if (*p == '>')
            {
                ++p;
                empty = false;
                return true;
            }
            if (!name())
                return false;
            skipSpace();
            if (*p != '=')
                return false;
            ++p;
            skipSpace();
            const juce::juce_wchar quote = *p;
            if (quote != '"' && quote != '\'')
                return false;
            ++p;
            if (!charactersUpTo(quote))
                return false;
            ++p;
        }
    }

    bool textUpToNextTag() { return charactersUpTo('<'); }

    // Text or an attribute's value up to `end`: no "<" in it and only references both readers know.
    bool charactersUpTo(juce::juce_wchar end)
    {
        while (*p != end)
        {
            if (p.isEmpty() || *p == '<')
                return false;
            if (*p == '&')
            {
                if (!reference())
                    return false;
            }
            else
                ++p;
        }
        return true;
    }

    juce::String::CharPointerType p;
};
} // namespace

bool xmlNestingWithin(const juce::String& text, int maxDepth)
{
    return PlainXmlScan(text.getCharPointer()).nestsWithin(maxDepth);
}

bool xmlReadableByJuce(const juce::String& text)
{
    // Every level JUCE's reader descends starts at a "<" of the text itself, as long as no DTD
    // brings in markup of its own.
    int tags = 0;
    for (auto p = text.getCharPointer(); !p.isEmpty(); ++p)
        if (*p == '<')
            ++tags;
    if (tags <= maxXmlTagsInAnyForm && !text.contains("<!DOCTYPE"))
        return true;
    return xmlNestingWithin(text, maxXmlNesting);
}

std::unique_ptr<juce::XmlElement> parseOutsideXml(const juce::String& text)
{
    if (!xmlReadableByJuce(text))
        return nullptr;
    return juce::parseXML(text);
}

juce::String joinSurrogatePairs(const juce::String& text)
{
    const auto isHigh = [](juce::juce_wchar c) { return c >= 0xd800 && c <= 0xdbff; };
    const auto isLow = [](juce::juce_wchar c) { return c >= 0xdc00 && c <= 0xdfff; };

    bool any = false;
    for (auto p = text.getCharPointer(); !p.isEmpty(); ++p)
        if (isHigh(*p) || isLow(*p))
        {
            any = true;
            break;
        }
    if (!any)
        return text;

    juce::String joined;
    joined.preallocateBytes(text.getNumBytesAsUTF8());
    for (auto p = text.getCharPointer(); !p.isEmpty();)
    {
        const juce::juce_wchar c = p.getAndAdvance();
        if (isHigh(c) && isLow(*p))
        {
            const juce::juce_wchar low = p.getAndAdvance();
            joined += static_cast<juce::juce_wchar>(0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00));
        }
        else if (isHigh(c) || isLow(c))
            joined += static_cast<juce::juce_wchar>(0xfffd);
        else
            joined += c;
    }
    return joined;
}

juce::String writeJsonText(const juce::var& value, bool allOnOneLine)
{
    const juce::String written = juce::JSON::toString(value, allOnOneLine, 15);
    if (!written.contains("\\a"))
        return written;
    // Every backslash in the writer's output starts a two-character escape.
    juce::String mended;
    mended.preallocateBytes(written.getNumBytesAsUTF8() + 16);
    for (auto p = written.getCharPointer(); !p.isEmpty();)
    {
        const juce::juce_wchar c = p.getAndAdvance();
        if (c != '\\' || p.isEmpty())
        {
            mended += c;
            continue;
        }
        const juce::juce_wchar next = p.getAndAdvance();
        if (next == 'a')
            mended += "\\u0007";
        else
        {
            mended += c;
            mended += next;
        }
    }
    return mended;
}

std::string outsideText(const juce::var& value)
{
    if (value.isVoid() || value.isUndefined())
        return {};
    return joinSurrogatePairs(value.toString()).toStdString();
}

juce::int64 jsonInt64(const juce::var& value)
{
    if (value.isInt())
        return static_cast<int>(value);
    if (!value.isInt64() && !value.isDouble())
        return 0;
    const double d = std::trunc(static_cast<double>(value));
    if (std::isnan(d))
        return 0;
    // 2^63 is exactly representable; anything at or beyond it is clamped.
    constexpr double limit = 9223372036854775808.0;
    if (d >= limit)
        return std::numeric_limits<juce::int64>::max();
    if (d < -limit)
        return std::numeric_limits<juce::int64>::min();
    return static_cast<juce::int64>(d);
}
} // namespace tovanel
