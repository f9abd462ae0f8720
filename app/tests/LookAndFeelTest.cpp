#include "tovanel/FontCollection.h"
#include "tovanel/QuarnLookAndFeel.h"

#include "support/AppTestSupport.h"

#include <gtest/gtest.h>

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
        {ComboBox::outlineColourId, Palette::outline},
        {ComboBox::arrowColourId, Palette::accent},
        {Slider::backgroundColourId, Palette::outline},
        {Slider::trackColourId, Palette::accentDim},
        {Slider::thumbColourId, Palette::accent},
        {Slider::textBoxTextColourId, Palette::text},
        {Slider::textBoxBackgroundColourId, Palette::surface},
        {Slider::textBoxOutlineColourId, Palette::outline},
        {ToggleButton::textColourId, Palette::text},
        {ToggleButton::tickColourId, Palette::accent},
        {ToggleButton::tickDisabledColourId, Palette::textDim},
        {TextEditor::backgroundColourId, Palette::surface},
        {TextEditor::textColourId, Palette::text},
        {TextEditor::highlightColourId, Palette::accentDim},
        {TextEditor::outlineColourId, Palette::outline},
        {ListBox::backgroundColourId, Palette::surface},
        {ListBox::textColourId, Palette::text},
        {ListBox::outlineColourId, Palette::outline},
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
