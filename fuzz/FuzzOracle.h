/*
 * A failed oracle prints its condition text and source location to stderr, then aborts. FUZZ_CHECK
 * wraps any condition this way. isValidUtf8 lets a target check that engine text is strict UTF-8
 * before parsing it.
 */
#pragma once

// What every fuzz target shares: a failed oracle aborts, so libFuzzer keeps the input and the
// replay test fails on it.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzsupport
{
[[noreturn]] inline void oracleFailed(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "oracle failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}

// Strict UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
inline bool isValidUtf8(const std::string& s)
{
    std::size_t i = 0;
    while (i < s.size())
    {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length, for example 0xE4 & 0xF0 == 0xE0 gives 3. A
        // stray continuation byte (10xxxxxx) or a byte of 0xF8 or above gives 0 and is refused.
        std::size_t n = c < 0x80             ? 1
                        : (c & 0xE0) == 0xC0 ? 2
                        : (c & 0xF0) == 0xE0 ? 3
                        : (c & 0xF8) == 0xF0 ? 4
                                             : 0;
        if (n == 0 || i + n > s.size())
            return false;
        unsigned long cp = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
        for (std::size_t k = 1; k < n; ++k)
        {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3Fu);
        }
        // The smallest code point each length may encode, indexed by n. For example, C0 80 decodes
        // to 0, which is below 0x80, so this overlong form is refused.
        const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}
} // namespace fuzzsupport

// The do-while(false) wrapper makes the macro one statement, so it is safe after an unbraced if or
// else.
#define FUZZ_CHECK(condition)                                                                                \
    do                                                                                                       \
    {                                                                                                        \
        if (!(condition))                                                                                    \
            fuzzsupport::oracleFailed(#condition, __FILE__, __LINE__);                                       \
    } while (false)
