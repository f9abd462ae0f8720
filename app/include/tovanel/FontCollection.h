#pragma once

#include <juce_core/juce_core.h>

namespace tovanel
{
/** Reading single faces out of OpenType font collections (.ttc / .otc).

    JUCE can make a typeface only from the first face of a font file held in memory, and the Noto CJK
    collections hold the Japanese face first. These helpers find a face by its family name and copy it
    out as a standalone OpenType font that JUCE reads. Pure functions, any thread. */
namespace FontCollection
{
/** Family names (name id 1, Windows Unicode or Mac Roman records) of every face of a collection, in
    face order; of a plain font file, its one family. Empty when the data is not a font. */
juce::StringArray familyNames(const juce::MemoryBlock& fontData);

/** A standalone font file holding the face of that family (exact match), with every table copied
    and the table offsets rewritten; an empty block when no face has that family or the data is
    damaged (offsets or lengths outside the data). */
juce::MemoryBlock extractFace(const juce::MemoryBlock& fontData, const juce::String& family);

/** The first existing file among the usual Debian paths of a Noto CJK collection with that file
    name (e.g. "NotoSansCJK-Regular.ttc"), else a search below /usr/share/fonts; a non-existent
    file when none is installed. */
juce::File findSystemFontFile(const juce::String& fileName);
} // namespace FontCollection
} // namespace tovanel
