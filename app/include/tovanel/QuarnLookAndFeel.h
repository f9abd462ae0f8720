#pragma once

#include "tovanel/Palette.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace tovanel
{
/** The application's look-and-feel: maps 32 of JUCE's colour ids onto the palette and draws text
    buttons, toggle buttons, combo boxes and linear sliders itself. Everything else keeps
    LookAndFeel_V4's drawing with these colours.

    Chinese text: JUCE 7's font scan on Linux skips font collections (.ttc), which is how Debian ships
    Noto Sans CJK, so the default typeface would draw every Chinese character as an empty box. The
    look-and-feel loads the Simplified Chinese regular and bold faces out of those collections and
    answers every request for the default sans-serif typeface with them (they cover Latin too).
    Message thread only. */
class QuarnLookAndFeel : public juce::LookAndFeel_V4
{
  public:
    QuarnLookAndFeel();
    ~QuarnLookAndFeel() override;

    void drawButtonBackground(juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                              bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    void drawToggleButton(juce::Graphics&, juce::ToggleButton&, bool shouldDrawButtonAsHighlighted,
                          bool shouldDrawButtonAsDown) override;
    void drawComboBox(juce::Graphics&, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                      int buttonW, int buttonH, juce::ComboBox&) override;
    void drawLinearSlider(juce::Graphics&, int x, int y, int width, int height, float sliderPos,
                          float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle,
                          juce::Slider&) override;

    /** The CJK faces for the default sans-serif typeface (bold for a bold font); the base class's
        answer for any other typeface name or when no CJK font was found. */
    juce::Typeface::Ptr getTypefaceForFont(const juce::Font&) override;

    /** True when the Chinese faces were found and loaded. */
    bool hasChineseTypeface() const noexcept { return cjkRegular != nullptr; }

  private:
    juce::Typeface::Ptr cjkRegular;
    juce::Typeface::Ptr cjkBold;
};
} // namespace tovanel
