/*
 * Defines the Palette colours as constants; each is a 32-bit ARGB value with alpha ff, so every
 * colour is fully opaque.
 */
#include "tovanel/Palette.h"

namespace tovanel
{
// Plug-in editor windows take this as their window background.
const juce::Colour Palette::background{0xff121110};
const juce::Colour Palette::surface{0xff1d1b19};
const juce::Colour Palette::raised{0xff262320};
const juce::Colour Palette::accent{0xffe8620a};
const juce::Colour Palette::accentDim{0xff9a4a16};
const juce::Colour Palette::text{0xffe8e4de};
const juce::Colour Palette::textDim{0xff9a938a};
const juce::Colour Palette::outline{0xff35302b};
const juce::Colour Palette::success{0xff7fb069};
const juce::Colour Palette::warn{0xffd9a441};
} // namespace tovanel
