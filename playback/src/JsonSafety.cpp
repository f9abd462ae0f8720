#include "tovanel/JsonSafety.h"

#include <cmath>
#include <limits>

namespace tovanel
{
bool jsonNestingWithin(const juce::String& text, int maxDepth)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (auto p = text.getCharPointer(); !p.isEmpty(); ++p)
    {
        const juce::juce_wchar c = *p;
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
        {
            if (++depth > maxDepth)
                return false;
        }
        else if (c == ']' || c == '}')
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
