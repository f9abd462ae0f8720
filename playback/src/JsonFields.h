#pragma once

// Readers of JSON values, shared by the seed import and the status poll. Texts from outside are read
// with the engine's own reader (sarvel::parseJson), which bounds nesting and reads any number of
// digits as a double, never with the framework's. Each reader answers its fallback for a value of
// another type or a missing one (null), so a malformed field never throws or reads as garbage.

#include "sarvel/json.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

namespace tovanel::jsonfields
{
// Reads `text` whole; true when it is one JSON value.
inline bool parse(const std::string& text, sarvel::JsonValue& root)
{
    std::string error;
    return sarvel::parseJson(text, root, error);
}

// The member's value, or null when the key is missing or `object` is not an object.
inline const sarvel::JsonValue* member(const sarvel::JsonValue& object, const char* key)
{
    return object.find(key);
}

inline double numberOr(const sarvel::JsonValue* v, double fallback)
{
    return v != nullptr && v->type == sarvel::JsonValue::Number ? v->number : fallback;
}

// A number truncated toward zero and kept within 32 bits.
inline int integerOr(const sarvel::JsonValue* v, int fallback)
{
    if (v == nullptr || v->type != sarvel::JsonValue::Number || std::isnan(v->number))
        return fallback;
    return static_cast<int>(
        std::clamp(std::trunc(v->number), static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

// The value's text form, whatever its type; a missing key, null, an array or an object give an
// empty text.
inline std::string textForm(const sarvel::JsonValue* v)
{
    if (v == nullptr)
        return {};
    switch (v->type)
    {
    case sarvel::JsonValue::String:
        return v->str;
    case sarvel::JsonValue::Bool:
        return v->boolean ? "1" : "0";
    case sarvel::JsonValue::Number:
        if (std::fabs(v->number) < 1e15 && v->number == std::floor(v->number))
            return std::to_string(static_cast<long long>(v->number));
        return juce::String(v->number).toStdString();
    default:
        return {};
    }
}

// A JSON string's text; any other type gives an empty text.
inline std::string stringOrEmpty(const sarvel::JsonValue* v)
{
    return v != nullptr && v->type == sarvel::JsonValue::String ? v->str : std::string();
}
} // namespace tovanel::jsonfields
