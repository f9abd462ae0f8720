/*
 * Formats printf-style text into a string and turns arbitrary bytes into the body of a JSON
 * string. The escaper walks the text one character at a time: validUtf8Length decides each
 * character's length, appendEscaped writes its bytes, and a byte that starts no valid sequence
 * becomes U+FFFD. escapeJsonPair splits one byte budget between two texts.
 */
#include "json_text.h"

#include <cstdarg>
#include <cstdio>

namespace sarvel
{
std::string formatText(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // A null buffer with size 0 makes vsnprintf return only the needed length. It uses a copy
    // because a va_list that has been consumed cannot be used again. A negative result leaves the
    // text empty.
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (length > 0)
    {
        // One extra byte holds the terminating null that vsnprintf writes; the next resize drops
        // it again.
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(&text[0], text.size(), format, args);
        text.resize(static_cast<size_t>(length));
    }
    va_end(args);
    return text;
}

namespace
{
bool isContinuationByte(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

void appendEscaped(unsigned char byte, std::string& out)
{
    if (byte == '\\' || byte == '"')
    {
        out += '\\';
        out += static_cast<char>(byte);
    }
    else if (byte < 0x20)
    {
        static const char hex[] = "0123456789abcdef";
        out += "\\u00";
        out += hex[byte >> 4];
        out += hex[byte & 0x0F];
    }
    else
    {
        out += static_cast<char>(byte);
    }
}
} // namespace

size_t validUtf8Length(const std::string& text, size_t i)
{
    const auto byte = [&text](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    unsigned char low = 0x80;  // bounds of the second byte, which rule out overlong forms,
    unsigned char high = 0xBF; // surrogates and code points above U+10FFFF
    // Lead bytes 0xC0 and 0xC1 could only encode overlong two-byte forms, so they fall to the
    // invalid branch.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    }
    else
        return 0;
    // The bounds check comes first, so no byte past the end is ever read.
    if (i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    for (size_t k = 2; k < length; ++k)
        if (!isContinuationByte(byte(i + k)))
            return 0;
    return length;
}

std::string escapeJsonText(const std::string& text, size_t maxBytes)
{
    static const char replacement[] = "\xEF\xBF\xBD"; // U+FFFD
    std::string out;
    size_t i = 0;
    while (i < text.size())
    {
        // One character: a valid UTF-8 sequence, or one byte that starts none, which
        // becomes U+FFFD so the text stays valid UTF-8.
        const size_t length = validUtf8Length(text, i);
        std::string piece;
        if (length == 0)
            piece = replacement;
        else
            for (size_t k = i; k < i + length; ++k)
                appendEscaped(static_cast<unsigned char>(text[k]), piece);
        // The whole piece must fit, so an escape is never split. With maxBytes 5, out "abcd" and a
        // two-byte piece \" next, the loop stops at "abcd".
        if (out.size() + piece.size() > maxBytes)
            break;
        out += piece;
        // An invalid byte advances only one position, so the bytes after it are checked on their
        // own.
        i += length == 0 ? 1 : length;
    }
    return out;
}

void escapeJsonPair(const std::string& first, const std::string& second, size_t budget, std::string& firstOut,
                    std::string& secondOut)
{
    // npos means no limit, so both texts are first escaped in full.
    firstOut = escapeJsonText(first, std::string::npos);
    secondOut = escapeJsonText(second, std::string::npos);
    if (firstOut.size() + secondOut.size() <= budget)
        return;
    // With budget 10, a first of 3 bytes and a second of 12, the first fits in its half of 5, so
    // the second is cut to 7 bytes.
    const size_t half = budget / 2;
    if (firstOut.size() <= half)
        secondOut = escapeJsonText(second, budget - firstOut.size());
    else if (secondOut.size() <= budget - half)
        firstOut = escapeJsonText(first, budget - secondOut.size());
    else
    {
        firstOut = escapeJsonText(first, half);
        secondOut = escapeJsonText(second, budget - firstOut.size());
    }
}
} // namespace sarvel
