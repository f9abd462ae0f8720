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
// get a backslash, bytes below 0x20 become \u00XX, all other bytes pass unchanged. The result
// is at most maxBytes long; a longer text is cut before a UTF-8 character (never inside a
// character or an escape), so the result stays valid inside quotes.
std::string escapeJsonText(const std::string& text, size_t maxBytes);

// Escapes two texts that must share `budget` bytes: each gets half, and what one of them
// leaves unused goes to the other.
void escapeJsonPair(const std::string& first, const std::string& second, size_t budget, std::string& firstOut,
                    std::string& secondOut);
} // namespace sarvel
