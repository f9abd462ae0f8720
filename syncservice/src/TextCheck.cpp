/*
 * Checks JSON text as UTF-8, repairs it, and estimates the size and depth of a parsed value.
 * joinEscapedSurrogatePairs works on the raw JSON text before parsing: it merges each escaped high
 * and low surrogate pair into one 4-byte UTF-8 sequence. isValidUtf8 and repairedUtf8 share
 * decode. The first refuses surrogate halves; the second accepts them so it can join a pair or
 * replace a lone half. firstInvalidText, jsonDepth and compactJsonSizeBound each walk an already
 * parsed sarvel::JsonValue recursively through its items and members.
 */
#include "TextCheck.h"

#include <cmath>
#include <cstdint>

namespace syncservice
{
namespace
{
// Value of one hex digit in either case; -1 for any other character, which escapedUnit takes as a
// malformed escape.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape starting at text[at] (the backslash), or -1.
long escapedUnit(const std::string& text, std::size_t at)
{
    // All six characters must be present, so an escape cut off at the end of the text gives -1
    // instead of a read past the end.
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u')
        return -1;
    long unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i)
    {
        const int digit = hexValue(text[i]);
        if (digit < 0)
            return -1;
        // Four digits give at most 0xFFFF, so a successful result always fits in a long and is
        // never negative.
        unit = unit * 16 + digit;
    }
    return unit;
}

// Writes cp as 1 to 4 bytes, chosen by its range. For example, 0xE9 becomes 0xC3 0xA9 and 0xFFFD
// becomes 0xEF 0xBF 0xBD. Every caller here passes at most 0x10FFFF, which the 4-byte branch can
// hold.
void appendUtf8(std::uint32_t cp, std::string& out)
{
    if (cp < 0x80)
        out += static_cast<char>(cp);
    else if (cp < 0x800)
    {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    else if (cp < 0x10000)
    {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Length of the well-formed sequence at text[at] and its code point; 0 when ill-formed. Surrogate
// halves count as well-formed only when `halves` is set.
std::size_t decode(const std::string& text, std::size_t at, std::uint32_t& cp, bool halves)
{
    // Bytes are read as unsigned so that lead bytes at or above 0x80 compare correctly with the
    // ranges below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(at);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (b0 < 0x80)
    {
        cp = b0;
        return 1;
    }
    // Leads 0xC0 and 0xC1 fall through to the ill-formed case, since any 2-byte form they start
    // would be overlong.
    if (b0 >= 0xC2 && b0 <= 0xDF)
    {
        length = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    }
    else if (b0 >= 0xE0 && b0 <= 0xEF)
    {
        length = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    }
    else if (b0 >= 0xF0 && b0 <= 0xF4)
    {
        length = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    }
    else
        return 0;
    // A sequence cut off by the end of the text is ill-formed rather than read past the end.
    if (at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i)
    {
        const unsigned char b = byte(at + i);
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // min refuses overlong forms: E0 80 80 decodes to 0, below 0x800. The cap refuses F4 90 80 80,
    // which decodes to 0x110000. A 3-byte value in 0xD800..0xDFFF passes only when halves is set.
    if (cp < min || cp > 0x10FFFF || (!halves && cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return length;
}

// Puts in found the path of the first bad key or string in document order, and does no more work
// once found is set. The path grows as the walk descends, e.g. tracks[1].title.
void findInvalid(const sarvel::JsonValue& value, const std::string& path, std::string& found)
{
    if (!found.empty())
        return;
    switch (value.type)
    {
    case sarvel::JsonValue::String:
        // A bad string at the root has no path, so it is reported as "(body)".
        if (!isValidUtf8(value.str))
            found = path.empty() ? "(body)" : path;
        return;
    case sarvel::JsonValue::Array:
        for (std::size_t i = 0; i < value.items.size() && found.empty(); ++i)
            findInvalid(value.items[i], path + "[" + std::to_string(i) + "]", found);
        return;
    case sarvel::JsonValue::Object:
        for (const auto& [key, member] : value.members)
        {
            if (!found.empty())
                return;
            const std::string where = path.empty() ? key : path + "." + key;
            // A key is checked before its value. A bad key is reported by its parent's path plus "
            // (a key)", e.g. "settings (a key)", or by "(a key)" alone at the root.
            if (!isValidUtf8(key))
                found = path.empty() ? "(a key)" : path + " (a key)";
            else
                findInvalid(member, where, found);
        }
        return;
    default:
        return;
    }
}

std::size_t escapedSize(const std::string& text)
{
    std::size_t size = 2;
    for (const char c : text)
    {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t')
            size += 2;
        else if (b < 0x20)
            size += 6;
        else
            size += 1;
    }
    return size;
}
} // namespace

std::string joinEscapedSurrogatePairs(const std::string& json)
{
    if (json.find("\\u") == std::string::npos)
        return json;
    std::string out;
    out.reserve(json.size());
    // Tracks whether i is inside a string literal. Escapes are joined only inside strings, and
    // since escapes are copied in pairs below, an escaped quote never ends a string.
    bool inString = false;
    for (std::size_t i = 0; i < json.size();)
    {
        const char c = json[i];
        if (!inString)
        {
            inString = c == '"';
            out += c;
            ++i;
            continue;
        }
        if (c == '"')
        {
            inString = false;
            out += c;
            ++i;
            continue;
        }
        // A backslash that is the last character has no escape letter after it and is copied
        // alone.
        if (c != '\\' || i + 1 >= json.size())
        {
            out += c;
            ++i;
            continue;
        }
        const long high = escapedUnit(json, i);
        const long low = high >= 0xD800 && high <= 0xDBFF ? escapedUnit(json, i + 6) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF)
        {
            appendUtf8(static_cast<std::uint32_t>(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00)), out);
            i += 12;
            continue;
        }
        // Any other escape is copied whole, so an escaped backslash never starts a new one.
        out.append(json, i, 2);
        i += 2;
    }
    return out;
}

// Stops at the first ill-formed sequence; an empty text is valid.
bool isValidUtf8(const std::string& text)
{
    std::uint32_t cp = 0;
    for (std::size_t i = 0; i < text.size();)
    {
        const std::size_t length = decode(text, i, cp, false);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::string repairedUtf8(const std::string& text)
{
    // Valid text comes back as it is, so only ill-formed text pays for the rebuild.
    if (isValidUtf8(text))
        return text;
    std::string out;
    std::uint32_t cp = 0;
    for (std::size_t i = 0; i < text.size();)
    {
        // Decoding with halves allowed keeps a 3-byte surrogate half as one unit, so it can be
        // joined or replaced whole.
        const std::size_t length = decode(text, i, cp, true);
        if (length == 0)
        {
            // An ill-formed byte becomes U+FFFD and the scan moves on by one byte only, so the
            // next byte may start a good sequence again.
            appendUtf8(0xFFFD, out);
            ++i;
            continue;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF)
        {
            std::uint32_t low = 0;
            // A high half followed at once by a 3-byte low half, written as two 3-byte sequences,
            // is joined into one 4-byte character, and all 6 bytes are consumed.
            if (i + 3 < text.size() && decode(text, i + 3, low, true) == 3 && low >= 0xDC00 && low <= 0xDFFF)
            {
                appendUtf8(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00), out);
                i += 6;
                continue;
            }
        }
        // A lone half, high or low, becomes one U+FFFD for its 3 bytes. Any other valid sequence
        // is copied byte for byte.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            appendUtf8(0xFFFD, out);
        else
            out.append(text, i, length);
        i += length;
    }
    return out;
}

namespace
{
// Walks items and members whatever the type and stops at the first bad text, without building any
// path strings.
bool allTextValid(const sarvel::JsonValue& value)
{
    if (value.type == sarvel::JsonValue::String)
        return isValidUtf8(value.str);
    for (const auto& item : value.items)
        if (!allTextValid(item))
            return false;
    for (const auto& [key, member] : value.members)
        if (!isValidUtf8(key) || !allTextValid(member))
            return false;
    return true;
}
} // namespace

std::string firstInvalidText(const sarvel::JsonValue& value)
{
    // The path is worked out only for a text that is bad.
    if (allTextValid(value))
        return {};
    // The second walk repeats the checks, but this time it builds the path of the first failure.
    std::string found;
    findInvalid(value, "", found);
    return found;
}

// A container's depth is one more than its deepest child, and a scalar counts 0. For example, [[]]
// gives 1 inside and 2 outside, and {"a":[1]} gives 2.
int jsonDepth(const sarvel::JsonValue& value)
{
    int deepest = 0;
    for (const auto& item : value.items)
        deepest = std::max(deepest, jsonDepth(item));
    for (const auto& member : value.members)
        deepest = std::max(deepest, jsonDepth(member.second));
    const bool container = value.type == sarvel::JsonValue::Array || value.type == sarvel::JsonValue::Object;
    return container ? deepest + 1 : 0;
}

// Adds up the longest written form of each part: 4 for null, 5 for false, and for each container
// its brackets and separators plus its children.
std::size_t compactJsonSizeBound(const sarvel::JsonValue& value)
{
    switch (value.type)
    {
    case sarvel::JsonValue::Null:
        return 4;
    case sarvel::JsonValue::Bool:
        return 5;
    case sarvel::JsonValue::Number:
    {
        const double x = std::fabs(value.number);
        // Non-finite numbers are counted as 4 characters.
        if (!std::isfinite(x))
            return 4;
        // Integral numbers below 1e15 have at most 16 characters with the sign; others are written
        // with six decimals after all their integral digits.
        if (x < 1e15 && x == std::floor(x))
            return 17;
        // digits is the integral digits plus one for the sign; the 9 added covers the point, six
        // decimals and a spare. So 1e300 gives 302 + 9 = 311, and 0.5 gives 1 + 9 = 10.
        const double digits = x < 1.0 ? 1.0 : std::floor(std::log10(x)) + 2.0;
        return static_cast<std::size_t>(digits) + 9;
    }
    case sarvel::JsonValue::String:
        return escapedSize(value.str);
    case sarvel::JsonValue::Array:
    {
        // Two brackets plus one per item covers the commas between items, with one to spare. For
        // example, [1,2] counts 2 + 2 + 17 + 17 = 38.
        std::size_t size = 2 + value.items.size();
        for (const auto& item : value.items)
            size += compactJsonSizeBound(item);
        return size;
    }
    case sarvel::JsonValue::Object:
    {
        // Two braces plus a colon and a comma for each member, then each quoted key and its value.
        std::size_t size = 2 + 2 * value.members.size();
        for (const auto& [key, member] : value.members)
            size += escapedSize(key) + compactJsonSizeBound(member);
        return size;
    }
    }
    // Reached only for a type none of the cases names, which is counted as 4.
    return 4;
}
} // namespace syncservice
