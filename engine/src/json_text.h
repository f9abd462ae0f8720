#pragma once

#include <cstddef>
#include <string>

namespace sarvel
{
// printf-style formatting into a string of whatever length the text needs.
std::string formatText(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// The bytes of `text` as the inside of a JSON string (no quotes): backslash and double quote
// get a backslash, bytes below 0x20 become \u00XX, valid UTF-8 passes unchanged and every
// byte that does not begin a valid UTF-8 sequence becomes U+FFFD. The result is at most
// maxBytes long; a longer text is cut before a character (never inside a character or an
// escape), so the result stays valid UTF-8 inside quotes.
std::string escapeJsonText(const std::string& text, size_t maxBytes);

// Length of the valid UTF-8 sequence starting at text[i] (1 to 4), or 0 when none starts
// there (overlong forms, surrogates and code points above U+10FFFF are not valid).
size_t validUtf8Length(const std::string& text, size_t i);

// Escapes two texts that must share `budget` bytes: each gets half, and what one of them
// leaves unused goes to the other.
void escapeJsonPair(const std::string& first, const std::string& second, size_t budget, std::string& firstOut,
                    std::string& secondOut);
} // namespace sarvel
