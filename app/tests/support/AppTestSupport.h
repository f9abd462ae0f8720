#pragma once

#include <juce_events/juce_events.h>
#include <juce_graphics/juce_graphics.h>

#include <functional>

namespace juce
{
class Component;
}

namespace tovanel::apptest
{
/** Points HOME (and so the settings folder, "library.json" and the music folder) at a fresh scratch
    folder for the life of the object, and back afterwards. */
class ScopedHome
{
  public:
    explicit ScopedHome(const juce::String& name);
    ~ScopedHome();
    const juce::File& folder() const { return home; }

  private:
    juce::File home;
    juce::String previous;
};

/** Runs JUCE's message loop on this (the message) thread until `done` answers true or the time is
    up; true when done. */
bool pumpMessagesUntil(const std::function<bool()>& done, int timeoutMs);
/** Runs the message loop for this long. */
void pumpMessages(int milliseconds);

/** Gives the control the keyboard focus and runs the message loop until the control has it, its window
    holds the display's input focus and `alsoTrue` (when given) answers true, all at one moment; false
    when that did not come within the time. Another client on the display (a parallel test process)
    may take the focus at any time, and JUCE drops a focus request whose window is not focused right
    after asking; so it asks again whenever the focus went elsewhere. */
bool holdKeyboardFocus(juce::Component& control, const std::function<bool()>& alsoTrue, int timeoutMs);

/** True when an X display is there (tests that open windows skip without one). */
bool haveDisplay();

/** Where tests put files a person may want to look at: $TOVANEL_TEST_OUTPUT, else the temp folder. */
juce::File testOutputFolder();

/** Saves the image as PNG into the test-output folder; returns the file. */
juce::File savePng(const juce::Image& image, const juce::String& fileName);
} // namespace tovanel::apptest

namespace tovanel::apptest
{
/** The folder holding the two seed MP3 files: "seed-audio" in the test-output folder (written by
    the test run's set-up step), else written once per process by the seed tool. An invalid File when
    they cannot be had. */
juce::File seedAudioFolder();

/** The built program and the seed tool. */
juce::File programFile();
juce::File seedToolFile();
} // namespace tovanel::apptest
