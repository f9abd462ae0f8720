#pragma once

#include "tovanel/CommandLine.h"
#include "tovanel/InstanceLock.h"
#include "tovanel/MainComponent.h"
#include "tovanel/QuarnLookAndFeel.h"
#include "tovanel/QuitSignals.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace tovanel
{
/** The application object: one instance per user, the command line ("--smoke <folder> <seconds>"),
    the settings file, the look-and-feel and the main window; on quitting it takes them down in that
    order's reverse. Message thread. */
class TovanelApplication : public juce::JUCEApplication
{
  public:
    TovanelApplication() = default;
    ~TovanelApplication() override;

    const juce::String getApplicationName() override { return "Tovanel"; }
    const juce::String getApplicationVersion() override { return "1.1.0"; }
    /** JUCE's own instance lock is machine-wide (a file in /var/tmp); the application keeps one
        instance per user with its own lock instead (see InstanceLock), taken first in initialise. */
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String&) override {}
    void systemRequestedQuit() override { quit(); }

    /** The main window: a resizable document window with the system's title bar, 1100 × 780 client
        area, centred, owning the main component. */
    class MainWindow : public juce::DocumentWindow
    {
      public:
        MainWindow(const juce::String& title, MainComponent* content);
        ~MainWindow() override;
        void closeButtonPressed() override;

      private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainWindow)
    };

    MainWindow* getMainWindow() const noexcept { return mainWindow.get(); }

  private:
    /** A start that cannot go on: the reason to standard error, exit code 1, quit. */
    void refuseToStart(const juce::String& reason);

    std::unique_ptr<InstanceLock> instanceLock;
    std::unique_ptr<QuitSignals> quitSignals;
    juce::ApplicationProperties appProperties;
    std::unique_ptr<QuarnLookAndFeel> lookAndFeel;
    std::unique_ptr<MainWindow> mainWindow;
};
} // namespace tovanel
