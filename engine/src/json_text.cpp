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
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (length > 0)
    {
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

std::string escapeJsonText(const std::string& text, size_t maxBytes)
{
    std::string out;
    size_t i = 0;
    while (i < text.size())
    {
        // One character: a lead byte and the continuation bytes after it. A stray
        // continuation byte counts as a character of its own.
        size_t end = i + 1;
        while (end < text.size() && isContinuationByte(static_cast<unsigned char>(text[end])))
            ++end;
        std::string piece;
        for (size_t k = i; k < end; ++k)
            appendEscaped(static_cast<unsigned char>(text[k]), piece);
        if (out.size() + piece.size() > maxBytes)
            break;
        out += piece;
        i = end;
    }
    return out;
}

void escapeJsonPair(const std::string& first, const std::string& second, size_t budget, std::string& firstOut,
                    std::string& secondOut)
{
    firstOut = escapeJsonText(first, std::string::npos);
    secondOut = escapeJsonText(second, std::string::npos);
    if (firstOut.size() + secondOut.size() <= budget)
        return;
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
