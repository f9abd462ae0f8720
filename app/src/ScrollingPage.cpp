/*
 * Wraps one unowned page in a vertical-only viewport that gives the page at least its needed
 * height and scrolls any focused control of the page into view. It listens to desktop focus
 * changes from construction until destruction.
 */
#include "tovanel/ScrollingPage.h"

namespace tovanel
{
ScrollingPage::ScrollingPage(juce::Component& pageIn, int neededHeightIn)
    : page(pageIn), neededHeight(neededHeightIn)
{
    setViewedComponent(&page, false);
    setScrollBarsShown(true, false);
    juce::Desktop::getInstance().addFocusChangeListener(this);
}

ScrollingPage::~ScrollingPage()
{
    juce::Desktop::getInstance().removeFocusChangeListener(this);
    setViewedComponent(nullptr, false);
}

void ScrollingPage::setPageVisible(bool visible)
{
    setVisible(visible);
    page.setVisible(visible);
}

void ScrollingPage::resized()
{
    const bool scrolls = neededHeight > getHeight();
    // The scrollbar thickness is taken off only when the page must scroll; needed 700 in a
    // 500-high view gives the width minus the bar and a height of 700.
    const int width = getWidth() - (scrolls ? getScrollBarThickness() : 0);
    page.setSize(juce::jmax(0, width), juce::jmax(getHeight(), neededHeight));
    juce::Viewport::resized();
}

void ScrollingPage::globalFocusChanged(juce::Component* focused)
{
    if (focused == nullptr || !page.isParentOf(focused))
        return;
    // The control with a little room above and below, as far as the page reaches.
    const auto wanted = page.getLocalArea(focused, focused->getLocalBounds())
                            .expanded(0, 4)
                            .getIntersection(page.getLocalBounds());
    const auto shown = getViewArea();
    int y = shown.getY();
    // Scrolls down just far enough to show the control's bottom, then up if its top would be cut,
    // so a control taller than the view shows its top.
    if (wanted.getBottom() > shown.getBottom())
        y = wanted.getBottom() - shown.getHeight();
    if (wanted.getY() < y)
        y = wanted.getY();
    setViewPosition(shown.getX(), y);
}
} // namespace tovanel
