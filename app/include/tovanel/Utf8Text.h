#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace tovanel
{
/** Text from UTF-8 bytes: the sources are UTF-8 and JUCE's char* constructor takes only ASCII. */
inline juce::String utf8(const char* text)
{
    return juce::String::fromUTF8(text);
}
inline juce::String utf8(const std::string& text)
{
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}
} // namespace tovanel
