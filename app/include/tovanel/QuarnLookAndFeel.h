#pragma once

#include "tovanel/Palette.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace tovanel
{
/** The application's look-and-feel: maps 33 of JUCE's colour ids onto the palette and draws text
    buttons, toggle buttons, combo boxes, linear sliders and the keyboard-focus outline itself.
    Everything else keeps LookAndFeel_V4's drawing with these colours.

    Outlines of buttons, toggle boxes, combo boxes, text editors, list boxes and slider text boxes are
    drawn in `Palette::textDim` (5:1 to 6:1 against the dark fills), not in `Palette::outline`, which is
    too close to them (1.2:1 to 1.5:1) to show where a control is. The focus outline is a 2 px rounded
    line in `Palette::accent`; a focused text editor draws its own 2 px frame in the same colour.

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

    /** A 2 px rounded `Palette::accent` outline over the focused component's bounds. */
    std::unique_ptr<juce::FocusOutline> createFocusOutlineForComponent(juce::Component&) override;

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
