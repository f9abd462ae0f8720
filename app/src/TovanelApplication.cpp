#include "tovanel/TovanelApplication.h"

#include "tovanel/AppSettings.h"
#include "tovanel/DisplayCheck.h"
#include "tovanel/MainLayout.h"
#include "tovanel/Palette.h"
#include "tovanel/ProcessMemory.h"
#include "tovanel/SyncClient.h"

#include <iostream>

namespace tovanel
{
TovanelApplication::~TovanelApplication()
{
    mainWindow.reset();
    lookAndFeel.reset();
}

void TovanelApplication::initialise(const juce::String& commandLine)
{
    returnLargeBlocksToTheSystem();

    // 1. The command line. A relative smoke folder names a folder below the working directory.
    const CommandLineOptions options = parseCommandLine(commandLine);
    const juce::File smokeFolder =
        resolveSmokeFolder(options.smokeFolder, juce::File::getCurrentWorkingDirectory());
    const bool smoke = options.smokeSeconds > 0;

    // Without a display the window's first placement would crash, after the audio device had been
    // opened: say so before anything is built or touched.
    if (const juce::Result display = checkDisplay(); display.failed())
        return refuseToStart(display.getErrorMessage());

    // The settings, the library and the instance lock all live in one folder. A run that could not
    // keep them would lose the user's changes at quit without a word, and could not keep a second
    // instance out: it does not start, and says which path is at fault.
    if (const juce::Result folder = AppSettings::makeFolderPrivate(); folder.failed())
        return refuseToStart("Tovanel cannot start: " + folder.getErrorMessage() +
                             ". Its settings and library live there; make that path usable and start again.");

    // One instance per user: a second start ends at once, opening no window and touching no file of
    // the running one. A smoke run that cannot start says so and fails.
    instanceLock =
        std::make_unique<InstanceLock>(AppSettings::appDataFolder().getChildFile(".instance.lock"));
    if (instanceLock->isHeldByAnotherProcess())
    {
        if (smoke)
        {
            std::cout << "[smoke] another instance of Tovanel is running: smoke run not started" << std::endl;
            setApplicationReturnValue(1);
        }
        else
        {
            std::cerr << "Tovanel is already running" << std::endl;
        }
        quit();
        return;
    }
    if (!instanceLock->isHeld())
        return refuseToStart("Tovanel cannot start: " + instanceLock->failure() + ".");

    // SIGTERM and SIGHUP end the program in order, as SIGINT does.
    quitSignals = std::make_unique<QuitSignals>([this] { systemRequestedQuit(); });

    // 2. The settings file.
    AppSettings::openSettings(appProperties);

    // 3. The look-and-feel, default for every component made from here on.
    lookAndFeel = std::make_unique<QuarnLookAndFeel>();
    juce::LookAndFeel::setDefaultLookAndFeel(lookAndFeel.get());

    // 4-5. The main component and the window around it.
    auto* content = new MainComponent(appProperties, smokeFolder.getFullPathName(), options.smokeSeconds);
    mainWindow = std::make_unique<MainWindow>(getApplicationName(), content);
}

void TovanelApplication::refuseToStart(const juce::String& reason)
{
    std::cerr << reason << std::endl;
    setApplicationReturnValue(1);
    quit();
}

void TovanelApplication::shutdown()
{
    // A start that was refused or found another instance never got past the lock: nothing of the
    // application exists.
    if (instanceLock == nullptr || !instanceLock->isHeld())
        return;

    mainWindow.reset(); // the main component saves the library and the plug-in chain
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    lookAndFeel.reset();
    if (auto* settings = appProperties.getUserSettings())
        settings->saveIfNeeded();
    quitSignals.reset();
    // JUCE shuts down after this: no request thread may post to its message queue from here on. A
    // request still waiting on the network holds the quit for two seconds at most.
    SyncClient::closeAllRequests();
}

TovanelApplication::MainWindow::MainWindow(const juce::String& title, MainComponent* content)
    : DocumentWindow(title, Palette::background, DocumentWindow::allButtons, true)
{
    setUsingNativeTitleBar(true);
    setContentOwned(content, true);
    setResizable(true, true);
    setResizeLimits(MainLayout::minimumWidth, MainLayout::minimumHeight, 1 << 15, 1 << 15);
    centreWithSize(1100, 780);
    setVisible(true);
}

TovanelApplication::MainWindow::~MainWindow() = default;

void TovanelApplication::MainWindow::closeButtonPressed()
{
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
}
} // namespace tovanel
