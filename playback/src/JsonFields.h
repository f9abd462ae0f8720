#pragma once

// Readers of JSON values parsed by JUCE, shared by the seed import and the status poll: each
// answers its fallback for a value of another type, so a malformed field never throws or
// reads as garbage.

#include <juce_core/juce_core.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

namespace tovanel::jsonfields
{
// A JSON integer or real.
inline bool isNumber(const juce::var& v)
{
    return v.isInt() || v.isInt64() || v.isDouble();
}

inline double numberOr(const juce::var& v, double fallback)
{
    return isNumber(v) ? static_cast<double>(v) : fallback;
}

// An integer takes its value, a real is truncated toward zero; both are kept within 32 bits.
inline int integerOr(const juce::var& v, int fallback)
{
    if (v.isInt())
        return static_cast<int>(v);
    if (v.isInt64())
        return static_cast<int>(std::clamp<juce::int64>(static_cast<juce::int64>(v), INT_MIN, INT_MAX));
    if (v.isDouble())
    {
        const double d = static_cast<double>(v);
        if (std::isnan(d))
            return fallback;
        return static_cast<int>(
            std::clamp(std::trunc(d), static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
    }
    return fallback;
}

// The value's text form, whatever its type; a missing key gives an empty text.
inline std::string textForm(const juce::var& v)
{
    return v.isVoid() ? std::string() : v.toString().toStdString();
}

// A JSON string's text; any other type gives an empty text.
inline std::string stringOrEmpty(const juce::var& v)
{
    return v.isString() ? v.toString().toStdString() : std::string();
}
} // namespace tovanel::jsonfields
