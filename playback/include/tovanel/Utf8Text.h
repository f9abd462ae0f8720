#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <string>

namespace tovanel
{
/** True when the bytes are well-formed UTF-8 without a NUL byte: no overlong form, no surrogate
    (U+D800 to U+DFFF), nothing above U+10FFFF, no sequence cut short and no stray continuation byte.
    Exactly such bytes become a juce::String unchanged (textFromUtf8). Any thread. */
bool isWellFormedUtf8(const char* bytes, std::size_t size) noexcept;
bool isWellFormedUtf8(const std::string& bytes) noexcept;

/** The bytes with each ill-formed sequence and each NUL byte replaced by U+FFFD (EF BF BD): one
    replacement for the longest start of a valid sequence found there, else for the single byte, as
    Unicode recommends. Well-formed bytes come back unchanged. Any thread; needs no JUCE. */
std::string wellFormedUtf8(const char* bytes, std::size_t size);

/** The one conversion of bytes from outside the program (files, JSON, the engine's texts, answers
    from the network, settings, the command line) into a juce::String. JUCE 7 takes its UTF-8 on
    trust: it writes past its buffer on ill-formed bytes, and its path handling never returns on a
    string holding them. Here only well-formed UTF-8 reaches JUCE: what is not (and a NUL byte, which
    would cut the text short) becomes U+FFFD, as in wellFormedUtf8. Any thread. */
juce::String textFromUtf8(const char* bytes, std::size_t size);
juce::String textFromUtf8(const std::string& bytes);

/** Text from a UTF-8 literal of the sources (JUCE's char* constructor takes only ASCII). */
inline juce::String utf8(const char* literal)
{
    return juce::String::fromUTF8(literal);
}
/** Text from bytes held in a std::string (a record's title, a server's message): textFromUtf8. */
inline juce::String utf8(const std::string& text)
{
    return textFromUtf8(text);
}
} // namespace tovanel
