#pragma once

#include <juce_core/juce_core.h>

namespace tovanel::testsupport
{
/** A fresh folder for one test's files, under $TOVANEL_TEST_OUTPUT (else the system's temporary
    folder), deleted with the object unless TOVANEL_KEEP_TEST_FILES is set, so a person can listen to
    the files of a failing test. */
class ScratchFolder
{
  public:
    explicit ScratchFolder(const juce::String& name);
    ~ScratchFolder();

    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const juce::File& folder() const { return root; }
    /** A file of that name inside the folder (not created). */
    juce::File file(const juce::String& fileName) const { return root.getChildFile(fileName); }

  private:
    juce::File root;
};
} // namespace tovanel::testsupport
