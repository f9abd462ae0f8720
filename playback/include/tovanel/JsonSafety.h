#pragma once

// Guards for JSON and XML text that comes from outside the program (the sync service's answers,
// pulled documents, files and settings values read back from disk), read through JUCE's readers.

#include <juce_core/juce_core.h>

#include <memory>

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

/** Deepest nesting of elements that outside XML may have. JUCE's XML reader (and the tree it builds,
    when it is written or destroyed) recurses once per element level, as its JSON reader does. */
constexpr int maxXmlNesting = 64;
/** Text with no more "<" than this cannot take JUCE's XML reader deep enough to matter, however it
    is formed (a hand-edited settings file, say). */
constexpr int maxXmlTagsInAnyForm = 1000;

/** True when the text is plain XML as JUCE writes it (an optional header, comments, elements with
    quoted attributes, text, CDATA, the five named and the numeric character references) with no
    element nested deeper than maxDepth. Anything else, a DTD in particular (JUCE's reader expands
    its entities into markup), is refused. One pass, no allocation. */
bool xmlNestingWithin(const juce::String& text, int maxDepth = maxXmlNesting);

/** True when JUCE's XML reader may be given the text: it holds at most maxXmlTagsInAnyForm "<" and
    no DTD, or it is plain XML nested at most maxXmlNesting deep. Text that is not XML at all passes;
    the reader refuses it itself. */
bool xmlReadableByJuce(const juce::String& text);

/** JUCE's XML reader behind that check: refused or unparsable text gives null. */
std::unique_ptr<juce::XmlElement> parseOutsideXml(const juce::String& text);

/** JUCE 7's reader turns each \uXXXX escape into one character, so a character outside the Basic
    Multilingual Plane (an emoji), which JSON writes as two escapes, arrives as two lone surrogates.
    This joins each high-low pair into its character and replaces a surrogate without its partner
    with U+FFFD. Text without surrogates comes back unchanged. */
juce::String joinSurrogatePairs(const juce::String& text);

/** JUCE's writer (at most 15 decimal places) with one mend: it writes the BEL character as "\a",
    which is not a JSON escape; that becomes "\u0007". */
juce::String writeJsonText(const juce::var& value, bool allOnOneLine);

/** The var's text form (any type; void gives an empty text) as UTF-8, surrogate pairs joined. */
std::string outsideText(const juce::var& value);

/** A JSON number as a 64-bit integer: a 32-bit integer unchanged; a 64-bit integer or a fraction
    through its double value, truncated toward zero (clamped to the 64-bit range; NaN gives 0).
    Anything else gives 0. */
juce::int64 jsonInt64(const juce::var& value);
} // namespace tovanel
