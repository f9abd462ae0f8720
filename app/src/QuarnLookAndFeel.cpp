/*
 * Dark look-and-feel for the app. The constructor maps palette colours onto JUCE colour IDs and
 * loads Chinese faces from an installed Noto CJK collection. getTypefaceForFont swaps those faces
 * in for the default sans-serif font, so Chinese text has glyphs. The draw overrides give buttons,
 * toggles, combo boxes, linear sliders and the keyboard focus outline a flat, rounded style in
 * palette colours.
 */
#include "tovanel/QuarnLookAndFeel.h"

#include "tovanel/FontCollection.h"

namespace tovanel
{
namespace
{
// The Simplified Chinese face of a Noto CJK collection as a typeface; null when the collection is
// not installed or holds no such face.
juce::Typeface::Ptr loadChineseFace(const juce::String& collectionFile, const juce::String& family)
{
    const juce::File file = FontCollection::findSystemFontFile(collectionFile);
    juce::MemoryBlock data;
    if (!file.existsAsFile() || !file.loadFileAsData(data))
        return nullptr;
    // The face is cut out of the collection file by family name, and createSystemTypefaceFor is
    // handed only that face's bytes.
    const juce::MemoryBlock face = FontCollection::extractFace(data, family);
    if (face.isEmpty())
        return nullptr;
    juce::Typeface::Ptr typeface = juce::Typeface::createSystemTypefaceFor(face.getData(), face.getSize());
    // A typeface whose face FreeType refused has no name: treat it as missing.
    if (typeface == nullptr || typeface->getName().isEmpty())
        return nullptr;
    return typeface;
}

// Outlines that show where a control is: far enough from the dark fills to see (see the header).
const juce::Colour& controlOutline = Palette::textDim;
} // namespace

QuarnLookAndFeel::QuarnLookAndFeel()
{
    using namespace juce;
    setColour(ResizableWindow::backgroundColourId, Palette::background);
    setColour(Label::textColourId, Palette::text);
    setColour(Label::textWhenEditingColourId, Palette::text);
    setColour(TextButton::buttonColourId, Palette::raised);
    setColour(TextButton::buttonOnColourId, Palette::accentDim);
    setColour(TextButton::textColourOffId, Palette::text);
    setColour(TextButton::textColourOnId, Palette::text);
    setColour(ComboBox::backgroundColourId, Palette::surface);
    setColour(ComboBox::textColourId, Palette::text);
    setColour(ComboBox::outlineColourId, controlOutline);
    setColour(ComboBox::arrowColourId, Palette::accent);
    setColour(Slider::backgroundColourId, Palette::outline);
    setColour(Slider::trackColourId, Palette::accentDim);
    setColour(Slider::thumbColourId, Palette::accent);
    setColour(Slider::textBoxTextColourId, Palette::text);
    setColour(Slider::textBoxBackgroundColourId, Palette::surface);
    setColour(Slider::textBoxOutlineColourId, controlOutline);
    setColour(ToggleButton::textColourId, Palette::text);
    setColour(ToggleButton::tickColourId, Palette::accent);
    setColour(ToggleButton::tickDisabledColourId, Palette::textDim);
    setColour(TextEditor::backgroundColourId, Palette::surface);
    setColour(TextEditor::textColourId, Palette::text);
    setColour(TextEditor::highlightColourId, Palette::accentDim);
    setColour(TextEditor::outlineColourId, controlOutline);
    setColour(TextEditor::focusedOutlineColourId, Palette::accent);
    setColour(ListBox::backgroundColourId, Palette::surface);
    setColour(ListBox::textColourId, Palette::text);
    setColour(ListBox::outlineColourId, controlOutline);
    setColour(ScrollBar::thumbColourId, Palette::accentDim);
    setColour(ScrollBar::backgroundColourId, Palette::surface);
    setColour(PopupMenu::backgroundColourId, Palette::raised);
    setColour(PopupMenu::textColourId, Palette::text);
    setColour(PopupMenu::highlightedBackgroundColourId, Palette::accentDim);

    // When the collection is missing, cjkRegular stays null and getTypefaceForFont falls back to
    // the default faces.
    cjkRegular = loadChineseFace("NotoSansCJK-Regular.ttc", "Noto Sans CJK SC");
    cjkBold = loadChineseFace("NotoSansCJK-Bold.ttc", "Noto Sans CJK SC");
    // Bold text falls back to the regular face, so it keeps its Chinese glyphs when only the
    // regular file is installed.
    if (cjkBold == nullptr)
        cjkBold = cjkRegular;
}

QuarnLookAndFeel::~QuarnLookAndFeel() = default;

juce::Typeface::Ptr QuarnLookAndFeel::getTypefaceForFont(const juce::Font& font)
{
    // Only fonts asking for the default sans-serif name are swapped; a font with an explicit
    // typeface name keeps it.
    if (cjkRegular != nullptr && font.getTypefaceName() == juce::Font::getDefaultSansSerifFontName())
        return font.isBold() ? cjkBold : cjkRegular;
    return LookAndFeel_V4::getTypefaceForFont(font);
}

// Every component gets the same accent outline; the component argument is unused.
std::unique_ptr<juce::FocusOutline> QuarnLookAndFeel::createFocusOutlineForComponent(juce::Component&)
{
    struct AccentOutline : juce::FocusOutline::OutlineWindowProperties
    {
        juce::Rectangle<int> getOutlineBounds(juce::Component& focused) override
        {
            // Screen bounds, so the outline window lies exactly over the focused control.
            return focused.getScreenBounds();
        }

        void drawOutline(juce::Graphics& g, int width, int height) override
        {
            // Drawn over the control's own edge: a line 1 px in, 2 px thick, covers its two outer pixels.
            const auto area = juce::Rectangle<float>(static_cast<float>(width), static_cast<float>(height));
            g.setColour(Palette::accent);
            g.drawRoundedRectangle(area.reduced(1.0f), 4.0f, 2.0f);
        }
    };
    return std::make_unique<juce::FocusOutline>(std::make_unique<AccentOutline>());
}

void QuarnLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button,
                                            const juce::Colour& backgroundColour, bool highlighted, bool down)
{
    // A pressed button darkens and a hovered one brightens; pressed wins when both hold.
    juce::Colour colour = backgroundColour;
    if (down)
        colour = colour.darker(0.2f);
    else if (highlighted)
        colour = colour.brighter(0.12f);

    const auto bounds = button.getLocalBounds().toFloat();
    // A half-pixel inset and 1 px less in size keep the stroke inside the bounds; jmax keeps a
    // zero-size button from giving negative sizes.
    const juce::Rectangle<float> area(bounds.getX() + 0.5f, bounds.getY() + 0.5f,
                                      juce::jmax(0.0f, bounds.getWidth() - 1.0f),
                                      juce::jmax(0.0f, bounds.getHeight() - 1.0f));
    g.setColour(colour);
    g.fillRoundedRectangle(area, 6.0f);
    g.setColour(controlOutline);
    g.drawRoundedRectangle(area, 6.0f, 1.0f);
}

void QuarnLookAndFeel::drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool, bool)
{
    // Centres the 18 px box vertically: a 30 px high button gives top = 6.
    const float top = static_cast<float>(button.getHeight() - 18) / 2.0f;
    const juce::Rectangle<float> box(0.0f, top, 18.0f, 18.0f);
    g.setColour(Palette::raised);
    g.fillRoundedRectangle(box, 4.0f);
    // Half a pixel in, so the 1 px line covers whole pixels instead of two half-tinted columns.
    g.setColour(controlOutline);
    g.drawRoundedRectangle(box.reduced(0.5f), 4.0f, 1.0f);

    if (button.getToggleState())
    {
        g.setColour(Palette::accent);
        // A 10 px square with a 4 px margin on every side of the 18 px box.
        g.fillRoundedRectangle(box.getX() + 4.0f, box.getY() + 4.0f, 10.0f, 10.0f, 2.0f);
    }

    g.setColour(button.findColour(juce::ToggleButton::textColourId, false));
    g.setFont(juce::Font(14.0f, juce::Font::plain));
    // Text starts at x = 26, which leaves 8 px after the box.
    g.drawText(button.getButtonText(),
               juce::Rectangle<int>(26, 0, button.getWidth() - 26, button.getHeight()),
               juce::Justification::centredLeft, true);
}

void QuarnLookAndFeel::drawComboBox(juce::Graphics& g, int width, int height, bool, int buttonX, int buttonY,
                                    int buttonW, int buttonH, juce::ComboBox& box)
{
    g.setColour(box.findColour(juce::ComboBox::backgroundColourId, false));
    g.fillRoundedRectangle(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 6.0f);
    g.setColour(box.findColour(juce::ComboBox::outlineColourId, false));
    g.drawRoundedRectangle(0.5f, 0.5f, static_cast<float>(width) - 1.0f, static_cast<float>(height) - 1.0f,
                           6.0f, 1.0f);

    // Centres an 8 by 5 px triangle pointing down: -4 is half its width, and -2 roughly half its
    // height.
    const int cx = buttonX + buttonW / 2 - 4;
    const int cy = buttonY + buttonH / 2 - 2;
    juce::Path arrow;
    arrow.addTriangle(static_cast<float>(cx), static_cast<float>(cy), static_cast<float>(cx + 8),
                      static_cast<float>(cy), static_cast<float>(cx + 4), static_cast<float>(cy + 5));
    g.setColour(box.findColour(juce::ComboBox::arrowColourId, false));
    g.fillPath(arrow);
}

void QuarnLookAndFeel::drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height,
                                        float sliderPos, float minSliderPos, float maxSliderPos,
                                        juce::Slider::SliderStyle style, juce::Slider& slider)
{
    // Any other style, such as rotary or two-value, gets the default drawing.
    if (style != juce::Slider::LinearHorizontal && style != juce::Slider::LinearVertical)
    {
        LookAndFeel_V4::drawLinearSlider(g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style,
                                         slider);
        return;
    }

    const auto rail = slider.findColour(juce::Slider::backgroundColourId, false);
    const auto track = slider.findColour(juce::Slider::trackColourId, false);
    const auto thumb = slider.findColour(juce::Slider::thumbColourId, false);
    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    const float fw = static_cast<float>(width), fh = static_cast<float>(height);

    if (style == juce::Slider::LinearHorizontal)
    {
        const float cy = fy + fh * 0.5f;
        g.setColour(rail);
        g.fillRoundedRectangle(fx, cy - 2.0f, fw, 4.0f, 2.0f);
        g.setColour(track);
        // sliderPos is an absolute x, so the track runs from the left edge to the thumb and is
        // sliderPos - fx wide.
        g.fillRoundedRectangle(fx, cy - 2.0f, sliderPos - fx, 4.0f, 2.0f);
        g.setColour(thumb);
        // A 14 px thumb centred on sliderPos.
        g.fillEllipse(sliderPos - 7.0f, cy - 7.0f, 14.0f, 14.0f);
    }
    else
    {
        const float cx = fx + fw * 0.5f;
        g.setColour(rail);
        g.fillRoundedRectangle(cx - 2.0f, fy, 4.0f, fh, 2.0f);
        g.setColour(track);
        // The filled part runs from the thumb down to the bottom edge, fy + fh - sliderPos tall.
        g.fillRoundedRectangle(cx - 2.0f, sliderPos, 4.0f, fy + fh - sliderPos, 2.0f);
        g.setColour(thumb);
        g.fillEllipse(cx - 7.0f, sliderPos - 7.0f, 14.0f, 14.0f);
    }
}
} // namespace tovanel
