#pragma once

// Text from outside as the service takes it: strict UTF-8, surrogate pairs joined. The engine's
// JSON reader turns each \u escape into UTF-8 on its own, so an escaped pair (how the program
// writes an emoji) would come out as two 3-byte halves; the service joins the pairs in the JSON
// text before reading it.

#include "sarvel/json.h"

#include <string>

namespace syncservice
{
/** The JSON text with every escaped surrogate pair inside a string ("\ud83c\udfb5") replaced by
    the UTF-8 of its one character. Everything else, lone halves included, is left as it is. */
std::string joinEscapedSurrogatePairs(const std::string& json);

/** True when the bytes are well-formed UTF-8: shortest forms only, no surrogate halves, nothing
    above U+10FFFF. */
bool isValidUtf8(const std::string& text);

/** Stored text as it may be shown: halves of a pair written as two 3-byte sequences become the
    4-byte character, and any other ill-formed sequence becomes U+FFFD. Valid text comes back
    unchanged. */
std::string repairedUtf8(const std::string& text);

/** Where in the value the first key or string that is not valid UTF-8 sits ("nickname",
    "tracks[2].title"); empty when every text is valid. */
std::string firstInvalidText(const sarvel::JsonValue& value);

/** Deepest nesting of arrays and objects: 0 for a scalar, 1 for "{}". */
int jsonDepth(const sarvel::JsonValue& value);

/** A bound on the length of sarvel::writeJson(value, -1), found without writing it. */
std::size_t compactJsonSizeBound(const sarvel::JsonValue& value);
} // namespace syncservice
