// Crash markers across runs: a child process (this test binary, started by posix_spawn, never by fork
// after JUCE has started) plays the earlier run on a scratch HOME and ends the way the test wants; the
// test process then plays the next start.

#include "tovanel/PluginHost.h"

#include "AdapterTestSupport.h"
#include "PluginTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

// The POSIX process environment; Child copies it into the spawned child with changes.
extern char** environ;

using namespace tovanel;
using namespace tovanel::testsupport;

namespace
{
// Tells the spawned copy of this binary which role runPluginChild plays.
constexpr const char* roleVariable = "TOVANEL_PLUGIN_CHILD";
// Bundle paths separated by newlines: joined in childVariables and split again by addLines in the
// child.
constexpr const char* bundlesVariable = "TOVANEL_PLUGIN_CHILD_BUNDLES";

// exited and exitCode describe a normal end, and signal is nonzero after a kill; if waitpid fails,
// the defaults remain.
struct ChildResult
{
    bool exited = false;
    int exitCode = -1;
    int signal = 0;
};

// Owns one spawned process. The destructor kills and reaps it if no one has waited for it, so a
// failed assertion leaves no stray child.
class Child
{
  public:
    /** Starts this test binary as a child in the given role, with these variables set on top of ours. */
    Child(const juce::String& role, const juce::StringPairArray& variables)
    {
        // Our environment is copied without the names the caller sets and without any inherited
        // role, so the child sees each name once.
        juce::StringArray environment;
        for (char** e = environ; *e != nullptr; ++e)
        {
            const juce::String entry(*e);
            const auto name = entry.upToFirstOccurrenceOf("=", false, false);
            if (!variables.containsKey(name) && name != roleVariable)
                environment.add(entry);
        }
        for (const auto& key : variables.getAllKeys())
            environment.add(key + "=" + variables[key]);
        environment.add(juce::String(roleVariable) + "=" + role);

        // storage keeps the strings alive across posix_spawn. envp points into them and ends with
        // nullptr, as spawn requires.
        std::vector<std::string> storage;
        for (const auto& entry : environment)
            storage.push_back(entry.toStdString());
        std::vector<char*> envp;
        for (auto& s : storage)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe =
            juce::File::getSpecialLocation(juce::File::currentExecutableFile).getFullPathName().toStdString();
        std::vector<char*> argv{exe.data(), nullptr};
        // posix_spawn returns 0 on success; otherwise started stays false and the destructor does
        // nothing.
        started = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0;
    }

    ~Child()
    {
        if (started && !reaped)
        {
            ::kill(pid, SIGKILL);
            wait();
        }
    }

    bool isStarted() const { return started; }
    void kill() { ::kill(pid, SIGKILL); }

    // Blocks until the child ends; reaped is set only when waitpid succeeds, so the destructor
    // never waits a second time.
    ChildResult wait()
    {
        int status = 0;
        ChildResult result;
        if (::waitpid(pid, &status, 0) == pid)
        {
            reaped = true;
            result.exited = WIFEXITED(status);
            result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
            // The signal is what the SIGKILL and SIGABRT tests check.
            result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        }
        return result;
    }

  private:
    pid_t pid = 0;
    bool started = false;
    bool reaped = false;
};

// Polls every 20 ms until the file exists; returns false once the deadline passes.
bool waitForFile(const juce::File& file, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!file.existsAsFile())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Both files sit under userHomeDirectory, which for the child is the scratch HOME set in
// childVariables.
juce::File readyFile()
{
    return juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile("child-ready");
}

juce::File resultFile()
{
    return juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile("child-result");
}

struct PluginCrash : PluginHostTestBase
{
    // TESTGAIN_FAULT is always set, even to empty, so no inherited value reaches the child.
    juce::StringPairArray childVariables(const juce::StringArray& bundles, const juce::String& fault = {})
    {
        juce::StringPairArray variables;
        variables.set("HOME", home.folder().getFullPathName());
        variables.set(bundlesVariable, bundles.joinIntoString("\n"));
        variables.set("TESTGAIN_FAULT", fault);
        return variables;
    }

    // One binary under three distinct paths, the bundle and links B and C, so three uids.
    juce::StringArray threeBundles()
    {
        return {testGainBundle().getFullPathName(), home.linkToTestGain("B").getFullPathName(),
                home.linkToTestGain("C").getFullPathName()};
    }

    // The next start, in this process.
    void start()
    {
        // The old host is released before settings and host are opened again, and markers are
        // collected before restoring, so restored slots see the blacklist.
        host.reset();
        settings = home.openSettings();
        host = std::make_unique<PluginHost>(settings.get());
        crashed = host->collectCrashedPlugins();
        crashed.sort(false);
        host->restoreFromSettings();
    }

    juce::StringArray crashed;
};
} // namespace

TEST_F(PluginCrash, KilledWhileThreePluginsAreLiveBlacklistsAllThree)
{
    auto bundles = threeBundles();
    // The child writes the ready file only after all three plug-ins are added, so the kill comes
    // while three markers are live.
    Child child("mount-and-wait", childVariables(bundles));
    ASSERT_TRUE(child.isStarted());
    // 120 seconds covers scanning and loading three plug-ins in the child.
    ASSERT_TRUE(waitForFile(readyFile(), 120.0));
    child.kill();
    EXPECT_EQ(child.wait().signal, SIGKILL);
    EXPECT_EQ(markerFiles().size(), 3);

    start();
    // Sorted like crashed, so the two lists compare in the same order.
    bundles.sort(false);
    EXPECT_EQ(crashed, bundles);
    ASSERT_EQ(host->slots.size(), 3u);
    for (const auto& slot : host->slots)
    {
        EXPECT_TRUE(slot.blacklisted);
        EXPECT_TRUE(slot.missing);
    }
    EXPECT_EQ(host->getNumLoaded(), 0);
    // The collected uids were written to the settings blacklist.
    EXPECT_EQ(settings->getValue("plugins/blacklist").isEmpty(), false);
    juce::PluginDescription desc;
    ASSERT_TRUE(host->findKnownDescription(bundles[0], desc));
    juce::String error;
    EXPECT_FALSE(host->addPlugin(desc, error));
    EXPECT_EQ(error, "refused: TestGain is blacklisted (crashed last run)");

    // Still blacklisted at the start after that: the markers stay until the blacklist is cleared.
    start();
    // The markers are still on disk, so the same three are collected again.
    EXPECT_EQ(crashed.size(), 3);
    host->clearBlacklist();
    EXPECT_TRUE(markerFiles().isEmpty());
}

TEST_F(PluginCrash, OrderlyEndLeavesNoMarker)
{
    Child child("mount-and-quit", childVariables(threeBundles()));
    ASSERT_TRUE(child.isStarted());
    const auto result = child.wait();
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(markerFiles().isEmpty());
    start();
    EXPECT_TRUE(crashed.isEmpty());
    // With no markers left, nothing is blacklisted and all three load.
    EXPECT_EQ(host->getNumLoaded(), 3);
}

TEST_F(PluginCrash, AbortInsideProcessBlockIsBlacklisted)
{
    const auto uid = testGainBundle().getFullPathName();
    // With the fault, the plug-in aborts inside processBlock after its marker was written at
    // mount.
    Child child("mount-and-process", childVariables({uid}, "abort-in-process"));
    ASSERT_TRUE(child.isStarted());
    EXPECT_EQ(child.wait().signal, SIGABRT);
    start();
    EXPECT_EQ(crashed, juce::StringArray{uid});
    ASSERT_EQ(host->slots.size(), 1u);
    EXPECT_TRUE(host->slots[0].blacklisted);
}

TEST_F(PluginCrash, CrashInTheConstructorDuringAScanIsBlacklistedAndTheNextScanCompletes)
{
    const auto folder = home.folder().getChildFile("vst3");
    folder.createDirectory();
    testGainBundle().createSymbolicLink(folder.getChildFile("TestGain.vst3"), true);
    testSynthBundle().createSymbolicLink(folder.getChildFile("TestSynth.vst3"), true);
    // With the fault, the gain plug-in's constructor aborts; the folder is the scan role's only
    // argument.
    const auto variables = childVariables({folder.getFullPathName()}, "abort-in-constructor");

    Child first("scan", variables);
    ASSERT_TRUE(first.isStarted());
    // The first child dies mid-scan before writing results, leaving the marker for the plug-in
    // being scanned.
    EXPECT_EQ(first.wait().signal, SIGABRT);
    EXPECT_FALSE(resultFile().exists());

    // The second child collects that marker and blacklists TestGain, so its scan skips it and
    // finds only the synth.
    Child second("scan", variables);
    ASSERT_TRUE(second.isStarted());
    const auto result = second.wait();
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0);
    // The crashing file was skipped; the scan went on to the instrument and completed.
    EXPECT_EQ(resultFile().loadFileAsString().removeCharacters("\r"),
              "crashed " + folder.getChildFile("TestGain.vst3").getFullPathName() + "\nnew types 1\n");
}

namespace tovanel::testsupport
{
// The child's side. Roles:
//   mount-and-wait     mounts every bundle, saves, says it is ready and waits to be killed;
//   mount-and-quit     mounts every bundle and ends in order (save, markers, host);
//   mount-and-process  mounts the bundle and runs a block through the chain;
//   scan               collects markers, restores, scans the folder and writes what happened.
int runPluginChild()
{
    // Role and bundle list come from the variables Child set.
    const auto role = juce::SystemStats::getEnvironmentVariable(roleVariable, {});
    juce::StringArray arguments;
    arguments.addLines(juce::SystemStats::getEnvironmentVariable(bundlesVariable, {}));
    arguments.removeEmptyStrings();

    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    // A negative delay means no timed save; this run saves only when saveToSettings asks.
    options.millisecondsBeforeSaving = -1;
    const auto settingsPath = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
                                  .getChildFile("Tovanel")
                                  .getChildFile("Tovanel.settings");
    juce::PropertiesFile settings(settingsPath, options);
    PluginHost host(&settings);
    // Same order as the test's start(): collect, then restore.
    host.collectCrashedPlugins();
    host.restoreFromSettings();

    if (role == "scan")
    {
        juce::String error;
        const int found = host.scanDirectory(juce::File(arguments[0]), error);
        // Writes the blacklist joined by commas and the count of new types, in the format the scan
        // test compares.
        resultFile().replaceWithText("crashed " + host.blacklist.joinIntoString(",") + "\nnew types " +
                                     juce::String(found) + "\n");
        return 0;
    }

    // Each bundle is scanned into the known list, then added. Exit codes 10 and 11 tell a scan
    // failure from an add failure.
    for (const auto& bundle : arguments)
    {
        juce::String error;
        if (!host.scanPluginFile(juce::File(bundle), error))
            return 10;
        juce::PluginDescription desc;
        if (!host.findKnownDescription(bundle, desc) || !host.addPlugin(desc, error))
            return 11;
    }

    if (role == "mount-and-wait")
    {
        // Written only after every bundle is mounted.
        readyFile().replaceWithText("ready");
        std::this_thread::sleep_for(std::chrono::seconds(120));
        // Reached only if no kill came within 120 seconds.
        return 12; // never killed
    }
    if (role == "mount-and-process")
    {
        // One cleared 512-frame block through the prepared chain; with the abort fault,
        // processChain does not return.
        host.prepareChain(44100.0, 512);
        juce::AudioBuffer<float> block(2, 512);
        block.clear();
        host.processChain(block);
        return 13; // the plug-in did not abort
    }
    // Orderly end: settings are saved, then the markers are removed.
    host.saveToSettings();
    host.removeAllCrashMarkers();
    return 0;
}
} // namespace tovanel::testsupport
