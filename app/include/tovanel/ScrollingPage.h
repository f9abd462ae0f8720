#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace tovanel
{
/** A page in a vertical scrolling view: the page is as wide as the view (less the scroll bar when
    one shows) and never shorter than the height its layout needs, so a short window scrolls the page
    instead of squeezing its last rows to nothing. A control on the page that takes keyboard focus is
    scrolled wholly into view. The view does not own the page. Message thread only. */
class ScrollingPage : public juce::Viewport, private juce::FocusChangeListener
{
  public:
    ScrollingPage(juce::Component& page, int neededHeight);
    ~ScrollingPage() override;

    /** Shows or hides the view and the page together (the page's own visibility is what callers see). */
    void setPageVisible(bool visible);

    void resized() override;

  private:
    void globalFocusChanged(juce::Component* focused) override;

    juce::Component& page;
    const int neededHeight;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ScrollingPage)
};
} // namespace tovanel
