/*
 * Gives the app tests shared support: an output folder, a per-test HOME, ways to turn JUCE's
 * message loop until a condition holds, keyboard focus, PNG snapshots and the paths of the program
 * and its seed audio. The message-loop helpers dispatch one system message per step and sleep
 * briefly when none is pending, so code that waits on the message thread still lets queued
 * callbacks run.
 */
#include "support/AppTestSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

namespace juce
{
// JUCE's own step of the message loop (what a modal loop runs); not in a public header.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace tovanel::apptest
{
juce::File testOutputFolder()
{
    // A non-empty TOVANEL_TEST_OUTPUT wins; otherwise files go to the system temp folder.
    const auto base = juce::SystemStats::getEnvironmentVariable("TOVANEL_TEST_OUTPUT", {});
    const juce::File folder =
        base.isNotEmpty() ? juce::File(base) : juce::File::getSpecialLocation(juce::File::tempDirectory);
    folder.createDirectory();
    return folder;
}

ScopedHome::ScopedHome(const juce::String& name)
{
    previous = juce::SystemStats::getEnvironmentVariable("HOME", {});
    // The random UUID keeps homes of the same name from clashing across tests and runs.
    home = testOutputFolder().getChildFile("app-home-" + name + "-" + juce::Uuid().toDashedString());
    home.createDirectory();
    ::setenv("HOME", home.getFullPathName().toRawUTF8(), 1);
}

ScopedHome::~ScopedHome()
{
    ::setenv("HOME", previous.toRawUTF8(), 1);
    // Setting TOVANEL_KEEP_TEST_FILES to any non-empty value keeps the folder for inspection.
    if (juce::SystemStats::getEnvironmentVariable("TOVANEL_KEEP_TEST_FILES", {}).isEmpty())
        home.deleteRecursively();
}

bool pumpMessagesUntil(const std::function<bool()>& done, int timeoutMs)
{
    const juce::uint32 end = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
    // The condition is checked before each step, so one that already holds returns true without
    // dispatching anything.
    while (!done())
    {
        if (juce::Time::getMillisecondCounter() >= end)
            return false;
        // The 2 ms sleep is taken only when the queue was empty, so pending messages drain without
        // pause.
        if (!juce::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(2);
    }
    return true;
}

void pumpMessages(int milliseconds)
{
    // Never done, so this always runs for the full time.
    pumpMessagesUntil([] { return false; }, milliseconds);
}

// Succeeds only when the control has focus, its window holds the display's focus, and alsoTrue (if
// given) holds; every failed check asks for focus again.
bool holdKeyboardFocus(juce::Component& control, const std::function<bool()>& alsoTrue, int timeoutMs)
{
    return pumpMessagesUntil(
        [&]
        {
            auto* peer = control.getPeer();
            if (peer == nullptr)
                return false;
            const bool controlFocused = control.hasKeyboardFocus(false);
            if (controlFocused && peer->isFocused())
                return !alsoTrue || alsoTrue();
            if (controlFocused)
                peer->grabFocus(); // JUCE has not yet read that the window lost the display's focus
            else
                control.grabKeyboardFocus();
            return false;
        },
        timeoutMs);
}

bool haveDisplay()
{
    return juce::SystemStats::getEnvironmentVariable("DISPLAY", {}).isNotEmpty();
}

juce::File savePng(const juce::Image& image, const juce::String& fileName)
{
    const juce::File file = testOutputFolder().getChildFile(fileName);
    // Without an opened stream the path is still returned, with no file written.
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat png;
    if (out.openedOk())
        png.writeImageToStream(image, out);
    return file;
}
} // namespace tovanel::apptest

#include "support/Processes.h"

namespace tovanel::apptest
{
namespace
{
bool holdsSeedFiles(const juce::File& folder)
{
    return folder.getChildFile("tovanel_seed_126.mp3").existsAsFile() &&
           folder.getChildFile("tovanel_seed_125.mp3").existsAsFile();
}
} // namespace

juce::File programFile()
{
    return juce::File(TOVANEL_PROGRAM_PATH);
}

juce::File seedToolFile()
{
    return juce::File(TOVANEL_SEEDAUDIO_PATH);
}

juce::File seedAudioFolder()
{
    const juce::File fromRun = testOutputFolder().getChildFile("seed-audio");
    if (holdsSeedFiles(fromRun))
        return fromRun;
    // Not written by the run's set-up step (a test binary started by hand): write them once for
    // this process, into a folder of its own.
    static const juce::File written = []
    {
        const juce::File folder =
            testOutputFolder().getChildFile("seed-audio-" + juce::Uuid().toDashedString());
        Spawned tool({seedToolFile().getFullPathName().toStdString(), folder.getFullPathName().toStdString()},
                     {}, true);
        tool.waitForExit(600000);
        // A failed run is cached too, so later calls in the process return the empty File without
        // retrying.
        return tool.exitCode() == 0 && holdsSeedFiles(folder) ? folder : juce::File();
    }();
    return written;
}
} // namespace tovanel::apptest
