#pragma once

// Guards for JSON text that comes from outside the program (the sync service's answers, pulled
// documents), read through JUCE's JSON reader.

#include <juce_core/juce_core.h>

namespace tovanel
{
/** Deepest nesting of arrays and objects that outside JSON may have. JUCE's reader recurses once
    per level and overflows the stack on deeply nested input, so deeper text is refused unread. */
constexpr int maxJsonNesting = 64;

/** True when no array or object in the text is nested deeper than maxDepth (strings and their
    escapes are skipped). Cheap: one pass over the text, no allocation. */
bool jsonNestingWithin(const juce::String& text, int maxDepth = maxJsonNesting);

/** JUCE's JSON reader behind the nesting check: text nested too deep, or text that does not parse,
    gives a void var. */
juce::var parseOutsideJson(const juce::String& text, int maxDepth = maxJsonNesting);

/** JUCE 7's reader turns each \uXXXX escape into one character, so a character outside the Basic
    Multilingual Plane (an emoji), which JSON writes as two escapes, arrives as two lone surrogates.
    This joins each high-low pair into its character and replaces a surrogate without its partner
    with U+FFFD. Text without surrogates comes back unchanged. */
juce::String joinSurrogatePairs(const juce::String& text);

/** The var's text form (any type; void gives an empty text) as UTF-8, surrogate pairs joined. */
std::string outsideText(const juce::var& value);

/** A JSON number as a 64-bit integer: a 32-bit integer unchanged; a 64-bit integer or a fraction
    through its double value, truncated toward zero (clamped to the 64-bit range; NaN gives 0).
    Anything else gives 0. */
juce::int64 jsonInt64(const juce::var& value);
} // namespace tovanel
