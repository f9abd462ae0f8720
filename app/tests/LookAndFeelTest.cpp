#include "tovanel/FontCollection.h"
#include "tovanel/QuarnLookAndFeel.h"

#include "support/AppTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tovanel
{
namespace
{
// The outline the default typeface draws for one character, at height 1.
juce::Path outlineOf(juce::juce_wchar character, bool bold = false)
{
    juce::Font font(1.0f, bold ? juce::Font::bold : juce::Font::plain);
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText(font, juce::String::charToString(character), 0.0f, 0.0f);
    juce::Path path;
    glyphs.createPath(path);
    return path;
}

class LookAndFeelDefault : public testing::Test
{
  protected:
    void SetUp() override
    {
        juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
        juce::Typeface::clearTypefaceCache();
    }
    void TearDown() override
    {
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        juce::Typeface::clearTypefaceCache();
    }
    QuarnLookAndFeel lookAndFeel;
};

TEST_F(LookAndFeelDefault, ChineseCharactersDrawTheirOwnOutlines)
{
    ASSERT_TRUE(lookAndFeel.hasChineseTypeface()) << "fonts-noto-cjk is not installed";
    const juce::Path bo = outlineOf(0x64AD);        // 播
    const juce::Path fang = outlineOf(0x653E);      // 放
    const juce::Path missing = outlineOf(0x10FFFD); // a code point no font has: the missing-glyph box
    EXPECT_FALSE(bo.isEmpty());
    EXPECT_FALSE(fang.isEmpty());
    EXPECT_FALSE(bo == fang);
    EXPECT_FALSE(bo == missing);
    EXPECT_FALSE(fang == missing);
    // The bold face is a face of its own.
    EXPECT_FALSE(outlineOf(0x64AD, true) == bo);
    // Latin text comes from the same face and still draws.
    EXPECT_FALSE(outlineOf('A').isEmpty());
}

TEST_F(LookAndFeelDefault, TheSimplifiedChineseFaceIsChosen)
{
    ASSERT_TRUE(lookAndFeel.hasChineseTypeface());
    const juce::Typeface::Ptr face = lookAndFeel.getTypefaceForFont(juce::Font(12.0f));
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->getName(), "Noto Sans CJK SC");
}

TEST(FontCollection, FindsEveryFaceAndRefusesDamagedData)
{
    const juce::File file = FontCollection::findSystemFontFile("NotoSansCJK-Regular.ttc");
    ASSERT_TRUE(file.existsAsFile());
    juce::MemoryBlock data;
    ASSERT_TRUE(file.loadFileAsData(data));
    const juce::StringArray families = FontCollection::familyNames(data);
    EXPECT_TRUE(families.contains("Noto Sans CJK SC"));
    EXPECT_TRUE(families.contains("Noto Sans CJK JP"));
    EXPECT_NE(families.indexOf("Noto Sans CJK SC"), 0) << "the SC face is not the first: extraction matters";

    const juce::MemoryBlock face = FontCollection::extractFace(data, "Noto Sans CJK SC");
    ASSERT_FALSE(face.isEmpty());
    EXPECT_EQ(FontCollection::familyNames(face), juce::StringArray("Noto Sans CJK SC"));
    EXPECT_TRUE(FontCollection::extractFace(data, "No Such Family").isEmpty());

    // Cut short, the table data lies outside the block: nothing is read past its end.
    juce::MemoryBlock truncated(data.getData(), 4096);
    EXPECT_TRUE(FontCollection::extractFace(truncated, "Noto Sans CJK SC").isEmpty());
    EXPECT_TRUE(FontCollection::familyNames(juce::MemoryBlock("ttcf", 4)).isEmpty());
}

// The contrast ratio of two opaque colours, by relative luminance (1:1 to 21:1).
double contrast(juce::Colour a, juce::Colour b)
{
    auto luminance = [](juce::Colour c)
    {
        auto linear = [](juce::uint8 v)
        {
            const double s = v / 255.0;
            return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(c.getRed()) + 0.7152 * linear(c.getGreen()) + 0.0722 * linear(c.getBlue());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(LookAndFeelColours, EveryIdComesFromThePalette)
{
    QuarnLookAndFeel lf;
    using namespace juce;
    const std::pair<int, Colour> table[] = {
        {ResizableWindow::backgroundColourId, Palette::background},
        {Label::textColourId, Palette::text},
        {Label::textWhenEditingColourId, Palette::text},
        {TextButton::buttonColourId, Palette::raised},
        {TextButton::buttonOnColourId, Palette::accentDim},
        {TextButton::textColourOffId, Palette::text},
        {TextButton::textColourOnId, Palette::text},
        {ComboBox::backgroundColourId, Palette::surface},
        {ComboBox::textColourId, Palette::text},
        {ComboBox::outlineColourId, Palette::textDim},
        {ComboBox::arrowColourId, Palette::accent},
        {Slider::backgroundColourId, Palette::outline},
        {Slider::trackColourId, Palette::accentDim},
        {Slider::thumbColourId, Palette::accent},
        {Slider::textBoxTextColourId, Palette::text},
        {Slider::textBoxBackgroundColourId, Palette::surface},
        {Slider::textBoxOutlineColourId, Palette::textDim},
        {ToggleButton::textColourId, Palette::text},
        {ToggleButton::tickColourId, Palette::accent},
        {ToggleButton::tickDisabledColourId, Palette::textDim},
        {TextEditor::backgroundColourId, Palette::surface},
        {TextEditor::textColourId, Palette::text},
        {TextEditor::highlightColourId, Palette::accentDim},
        {TextEditor::outlineColourId, Palette::textDim},
        {TextEditor::focusedOutlineColourId, Palette::accent},
        {ListBox::backgroundColourId, Palette::surface},
        {ListBox::textColourId, Palette::text},
        {ListBox::outlineColourId, Palette::textDim},
        {ScrollBar::thumbColourId, Palette::accentDim},
        {ScrollBar::backgroundColourId, Palette::surface},
        {PopupMenu::backgroundColourId, Palette::raised},
        {PopupMenu::textColourId, Palette::text},
        {PopupMenu::highlightedBackgroundColourId, Palette::accentDim},
    };
    for (const auto& [id, colour] : table)
        EXPECT_EQ(lf.findColour(id), colour) << "colour id 0x" << String::toHexString(id);
}

// Paints a component with the look-and-feel into an image and returns the pixel at (x, y).
juce::Colour pixelOf(juce::Component& component, int x, int y)
{
    juce::Image image(juce::Image::ARGB, component.getWidth(), component.getHeight(), true);
    juce::Graphics g(image);
    component.paintEntireComponent(g, true);
    return image.getPixelAt(x, y);
}

TEST(LookAndFeelDrawing, PressedButtonIsDarkerEvenWhenHovered)
{
    QuarnLookAndFeel lf;
    juce::TextButton button;
    button.setLookAndFeel(&lf);
    button.setBounds(0, 0, 60, 30);
    juce::Image image(juce::Image::ARGB, 60, 30, true);
    {
        juce::Graphics g(image);
        lf.drawButtonBackground(g, button, Palette::raised, true, true);
    }
    EXPECT_EQ(image.getPixelAt(30, 15), Palette::raised.darker(0.2f));
    {
        juce::Graphics g(image);
        lf.drawButtonBackground(g, button, Palette::raised, true, false);
    }
    EXPECT_EQ(image.getPixelAt(30, 15), Palette::raised.brighter(0.12f));
    // An "on" button passes the on colour in and draws it.
    button.setClickingTogglesState(true);
    button.setToggleState(true, juce::dontSendNotification);
    EXPECT_EQ(pixelOf(button, 30, 15), Palette::accentDim);
    button.setLookAndFeel(nullptr);
}

// The outline of a button, a toggle box, a combo box and a text editor, as drawn: at least 3:1 against
// the control's fill and against the window behind it, so the control's shape can be seen.
TEST(LookAndFeelDrawing, OutlinesStandOutFromFillAndWindow)
{
    QuarnLookAndFeel lf;
    juce::TextButton button("b");
    juce::ToggleButton toggle("t");
    juce::ComboBox combo;
    juce::TextEditor editor;
    struct Probe
    {
        juce::Component* control;
        juce::Rectangle<int> bounds;
        juce::Point<int> edge, inside;
    };
    // Each edge pixel lies on the straight left side of the control's outline.
    const Probe probes[] = {{&button, {0, 0, 60, 30}, {0, 15}, {3, 15}},
                            {&toggle, {0, 0, 100, 24}, {0, 12}, {3, 12}},
                            {&combo, {0, 0, 120, 26}, {0, 13}, {3, 13}},
                            {&editor, {0, 0, 120, 26}, {0, 13}, {3, 13}}};
    for (const auto& p : probes)
    {
        p.control->setLookAndFeel(&lf);
        p.control->setBounds(p.bounds);
        const auto edge = pixelOf(*p.control, p.edge.x, p.edge.y);
        const auto fill = pixelOf(*p.control, p.inside.x, p.inside.y);
        EXPECT_EQ(edge, Palette::textDim) << p.control->getName();
        EXPECT_GE(contrast(edge, fill), 3.0) << "fill " << fill.toDisplayString(true);
        EXPECT_GE(contrast(edge, Palette::background), 3.0);
        p.control->setLookAndFeel(nullptr);
    }
}

// A control with keyboard focus on a real window gets the look-and-feel's focus outline: 2 px of
// accent over its edge, drawn by the window itself (not only asked for).
TEST(LookAndFeelDrawing, FocusOutlineIsTwoPixelsOfAccent)
{
    if (!apptest::haveDisplay())
        GTEST_SKIP() << "no display";
    QuarnLookAndFeel lf;
    juce::Component window;
    window.setLookAndFeel(&lf);
    window.setOpaque(true);
    juce::TextButton first("first"), second("second");
    for (auto* b : {&first, &second})
    {
        b->setHasFocusOutline(true);
        window.addAndMakeVisible(b);
    }
    first.setBounds(20, 20, 100, 30);
    second.setBounds(20, 70, 100, 30);
    window.setBounds(60, 60, 200, 130);
    window.addToDesktop(juce::ComponentPeer::windowHasTitleBar);
    window.setVisible(true);
    ASSERT_NE(window.getPeer(), nullptr);

    auto shot = [&] { return window.createComponentSnapshot(window.getLocalBounds(), true); };
    ASSERT_TRUE(apptest::holdKeyboardFocus(
        second, [&] { return window.getNumChildComponents() == 3; }, 2000))
        << "no outline was added beside the focused button";
    auto image = shot();
    // The focused button's left edge: two columns of accent, then its own fill.
    EXPECT_EQ(image.getPixelAt(20, 85), Palette::accent);
    EXPECT_EQ(image.getPixelAt(21, 85), Palette::accent);
    EXPECT_EQ(image.getPixelAt(22, 85), Palette::raised);
    EXPECT_EQ(image.getPixelAt(70, 70), Palette::accent); // top edge
    EXPECT_EQ(image.getPixelAt(70, 99), Palette::accent); // bottom edge
    // The other button keeps its plain outline.
    EXPECT_EQ(image.getPixelAt(20, 35), Palette::textDim);

    ASSERT_TRUE(apptest::holdKeyboardFocus(
        first, [&] { return shot().getPixelAt(20, 35) == Palette::accent; }, 2000));
    image = shot();
    EXPECT_EQ(image.getPixelAt(20, 85), Palette::textDim); // the outline moved with the focus

    window.removeFromDesktop();
    window.setLookAndFeel(nullptr);
}

TEST(LookAndFeelDrawing, ToggleBoxAndTick)
{
    QuarnLookAndFeel lf;
    juce::ToggleButton toggle("x");
    toggle.setLookAndFeel(&lf);
    toggle.setBounds(0, 0, 100, 24);
    // Box at (0, 3) 18 × 18; tick 10 × 10 at (4, 7).
    EXPECT_EQ(pixelOf(toggle, 2, 12), Palette::raised);
    EXPECT_EQ(pixelOf(toggle, 9, 12), Palette::raised);
    toggle.setToggleState(true, juce::dontSendNotification);
    EXPECT_EQ(pixelOf(toggle, 9, 12), Palette::accent);
    toggle.setLookAndFeel(nullptr);
}

TEST(LookAndFeelDrawing, HorizontalSliderAtMinimumShowsNoTrack)
{
    QuarnLookAndFeel lf;
    juce::Image image(juce::Image::ARGB, 200, 20, true);
    juce::Slider slider(juce::Slider::LinearHorizontal, juce::Slider::NoTextBox);
    slider.setLookAndFeel(&lf);
    {
        juce::Graphics g(image);
        lf.drawLinearSlider(g, 10, 0, 180, 20, 100.0f, 10.0f, 190.0f, juce::Slider::LinearHorizontal, slider);
    }
    EXPECT_EQ(image.getPixelAt(50, 10), Palette::accentDim); // value track left of the thumb
    EXPECT_EQ(image.getPixelAt(150, 10), Palette::outline);  // rail right of it
    EXPECT_EQ(image.getPixelAt(100, 4), Palette::accent);    // thumb, above the rail
    image.clear(image.getBounds());
    {
        juce::Graphics g(image);
        lf.drawLinearSlider(g, 10, 0, 180, 20, 10.0f, 10.0f, 190.0f, juce::Slider::LinearHorizontal, slider);
    }
    EXPECT_EQ(image.getPixelAt(50, 10), Palette::outline);
    slider.setLookAndFeel(nullptr);
}
} // namespace
} // namespace tovanel
