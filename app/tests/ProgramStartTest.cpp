// The real program started where it cannot run (no display, a settings folder that cannot be made)
// and started twice over an unchanged profile.

#include "support/AppTestSupport.h"
#include "support/Processes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tovanel
{
namespace
{
// The full path of the built program, as the first argument of every spawned start.
std::string program()
{
    return apptest::programFile().getFullPathName().toStdString();
}

// HOME points at the scratch profile, so every settings path the program makes lies inside it;
// JACK_DEFAULT_SERVER names a JACK server that no test here starts.
std::map<std::string, std::string> environmentFor(const apptest::ScopedHome& home)
{
    return {{"HOME", home.folder().getFullPathName().toStdString()},
            {"JACK_DEFAULT_SERVER", "tovanel-no-such-server"}};
}

// The smoke form passes a folder that does not exist and a run length of 1, so nothing is imported
// and the run is short; without smoke, the program starts with its window only.
std::vector<std::string> argumentsFor(bool smoke)
{
    if (smoke)
        return {program(), "--smoke", "no-such-folder", "1"};
    return {program()};
}

// A display number counts as taken if either its X socket or its lock file exists: for 0 these are
// "/tmp/.X11-unix/X0" and "/tmp/.X0-lock".
bool displaySocketExists(int number)
{
    const juce::String n(number);
    return juce::File("/tmp/.X11-unix/X" + n).exists() || juce::File("/tmp/.X" + n + "-lock").exists();
}

/** A start that must be refused: its exit code, standard output and standard error. */
struct Refusal
{
    int exitCode = -1;
    std::string output, error;
};

// Runs the program to its end, at most 60 s, and returns its exit code, standard output and the
// standard error captured in a file. The file's name carries a fresh UUID, so separate runs never
// share one.
Refusal runToRefusal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     std::vector<std::string> unset = {})
{
    // The error file lies outside the profile, which must stay as the refused start found it.
    const juce::File errorFile =
        apptest::testOutputFolder().getChildFile("refused-" + juce::Uuid().toDashedString() + ".err");
    Refusal result;
    {
        // The inner block ends the Spawned object before the error file is read and deleted.
        apptest::Spawned run(args, env, false, {std::move(unset), errorFile.getFullPathName().toStdString()});
        // EXPECT rather than ASSERT, so the exit code and output are still collected and reported
        // when the wait times out.
        EXPECT_TRUE(run.waitForExit(60000)) << "still running";
        result.exitCode = run.exitCode();
        result.output = run.output();
    }
    result.error = errorFile.loadFileAsString().toStdString();
    errorFile.deleteFile();
    return result;
}

//==================================================================================================
// No display

struct DisplayCase
{
    const char* name;
    bool unset;  // DISPLAY taken out of the environment, else naming a display no server answers
    bool smoke;
};

void PrintTo(const DisplayCase& c, std::ostream* out)
{
    *out << c.name;
}

class NoDisplay : public testing::TestWithParam<DisplayCase>
{
};

TEST_P(NoDisplay, StartEndsWithAMessageNamingTheDisplayAndTouchesNothing)
{
    const DisplayCase& c = GetParam();
    apptest::ScopedHome home("nodisplay");
    auto env = environmentFor(home);
    std::vector<std::string> unset;
    std::string expected;
    if (c.unset)
    {
        // JUCE then tries ":0.0", which a desktop machine may well have.
        if (displaySocketExists(0))
            GTEST_SKIP() << "an X server runs on :0";
        unset.push_back("DISPLAY");
        expected = "DISPLAY is not set and the default X display \":0.0\" cannot be opened";
    }
    else
    {
        // The search starts at 400 and steps past every taken number: if :400 and :401 exist,
        // DISPLAY becomes ":402" and the expected message names ":402".
        int number = 400;
        while (displaySocketExists(number))
            ++number;
        env["DISPLAY"] = ":" + std::to_string(number);
        expected = "the X display \":" + std::to_string(number) + "\" named by DISPLAY cannot be opened";
    }

    const Refusal run = runToRefusal(argumentsFor(c.smoke), env, unset);
    EXPECT_EQ(run.exitCode, 1) << run.error;
    EXPECT_NE(run.error.find(expected), std::string::npos) << run.error;
    // The refusal message must also point to the smoke script.
    EXPECT_NE(run.error.find("scripts/run --smoke"), std::string::npos) << run.error;
    EXPECT_EQ(run.output, "");
    // Refused before the settings folder, the lock or the audio device.
    EXPECT_FALSE(home.folder().getChildFile(".config").exists());
}

// The last lambda names each case, giving test names such as Program/NoDisplay.UnsetSmoke.
INSTANTIATE_TEST_SUITE_P(Program, NoDisplay,
                         testing::Values(DisplayCase{"Unset", true, false}, DisplayCase{"UnsetSmoke", true, true},
                                         DisplayCase{"NoServer", false, false},
                                         DisplayCase{"NoServerSmoke", false, true}),
                         [](const testing::TestParamInfo<DisplayCase>& info) { return info.param.name; });

//==================================================================================================
// A settings folder that cannot be made

struct FolderCase
{
    const char* name;
    const char* plainFile;   // made a plain file below HOME
    const char* folder;      // made a folder below HOME
    const char* blamedPath;  // below HOME: the path the message names
    // The text that must follow the blamed path directly in the message.
    const char* reason;
};

void PrintTo(const FolderCase& c, std::ostream* out)
{
    *out << c.name;
}

class UnusableSettingsFolder : public testing::TestWithParam<std::tuple<FolderCase, bool>>
{
  protected:
    // Without a display, the start would be refused at the display check and never reach the
    // settings folder.
    void SetUp() override
    {
        if (!apptest::haveDisplay())
            GTEST_SKIP() << "no display";
    }
};

TEST_P(UnusableSettingsFolder, IsNamedAndNeverTakenForAnotherInstance)
{
    const auto& [c, smoke] = GetParam();
    apptest::ScopedHome home("unusablefolder");
    // An empty string in a FolderCase means there is nothing of that kind to make.
    const bool hasPlainFile = *c.plainFile != '\0';
    const juce::File plain = home.folder().getChildFile(c.plainFile);
    // The folder is made before the plain file: for AppFolderIsAPlainFile the plain file
    // ".config/Tovanel" needs ".config" to exist.
    if (*c.folder != '\0')
    {
        ASSERT_TRUE(home.folder().getChildFile(c.folder).createDirectory());
    }
    if (hasPlainFile)
    {
        ASSERT_TRUE(plain.replaceWithText("not a folder"));
    }

    const Refusal run = runToRefusal(argumentsFor(smoke), environmentFor(home));
    EXPECT_EQ(run.exitCode, 1) << run.error;
    const std::string blamed = home.folder().getChildFile(c.blamedPath).getFullPathName().toStdString();
    EXPECT_NE(run.error.find("Tovanel cannot start: "), std::string::npos) << run.error;
    // For ConfigIsAPlainFile this looks for "<HOME>/.config exists and is not a folder".
    EXPECT_NE(run.error.find(blamed + c.reason), std::string::npos) << run.error;
    // A folder that cannot be made must not be reported as a second instance holding the lock.
    for (const std::string& text : {run.error, run.output})
    {
        EXPECT_EQ(text.find("already running"), std::string::npos) << text;
        EXPECT_EQ(text.find("another instance"), std::string::npos) << text;
    }
    EXPECT_EQ(run.output, "");
    if (hasPlainFile)
    {
        // The refused start left the blocking file's text as it was.
        EXPECT_EQ(plain.loadFileAsString(), "not a folder");
    }
}

// Three folder cases times smoke and window starts make six tests, named like
// ConfigIsAPlainFileSmoke.
INSTANTIATE_TEST_SUITE_P(
    Program, UnusableSettingsFolder,
    testing::Combine(
        testing::Values(FolderCase{"ConfigIsAPlainFile", ".config", "", ".config", " exists and is not a folder"},
                        FolderCase{"AppFolderIsAPlainFile", ".config/Tovanel", ".config", ".config/Tovanel",
                                   " exists and is not a folder"},
                        FolderCase{"LockFileIsAFolder", "", ".config/Tovanel/.instance.lock",
                                   ".config/Tovanel/.instance.lock", ": Is a directory"}),
        testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<FolderCase, bool>>& info)
    { return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Smoke" : "Window"); });

//==================================================================================================
// The settings file at quit

struct FileIdentity
{
    // A new inode shows that the file was replaced; the nanosecond time shows a write in place.
    ino_t inode = 0;
    long long modifiedNs = 0;
    juce::String content;
    bool operator==(const FileIdentity& o) const
    {
        return inode == o.inode && modifiedNs == o.modifiedNs && content == o.content;
    }
};

FileIdentity identityOf(const juce::File& file)
{
    FileIdentity id;
    struct stat info;
    // If stat fails, the inode and the time stay 0 and only the content is compared.
    if (::stat(file.getFullPathName().toRawUTF8(), &info) == 0)
    {
        id.inode = info.st_ino;
        // Seconds and nanoseconds are folded into one count: tv_sec 2 and tv_nsec 5 give
        // 2000000005.
        id.modifiedNs = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
    }
    id.content = file.loadFileAsString();
    return id;
}

class SettingsFileAtQuit : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (!apptest::haveDisplay())
            GTEST_SKIP() << "no display";
    }
    void runOnce()
    {
        apptest::Spawned run(argumentsFor(true), environmentFor(home), true);
        ASSERT_TRUE(run.waitForExit(60000)) << run.output();
        // A fatal ASSERT here only leaves runOnce, so the test goes on to its next step after a
        // failed run.
        ASSERT_EQ(run.exitCode(), 0) << run.output();
    }
    juce::File settingsFile() const { return home.folder().getChildFile(".config/Tovanel/Tovanel.settings"); }

    // Each test gets its own home, and every runOnce in that test shares this one profile.
    apptest::ScopedHome home{"settingsatquit"};
};

TEST_F(SettingsFileAtQuit, IsWrittenOnlyWhenSomethingChanged)
{
    runOnce();
    const FileIdentity first = identityOf(settingsFile());
    ASSERT_TRUE(first.content.contains("plugins/chain")) << first.content;

    // Nothing changed: the same file, not a rewrite of the same text.
    runOnce();
    // Equal identity means the same inode, the same modification time and the same text, so the
    // second run did not rewrite the file.
    EXPECT_TRUE(identityOf(settingsFile()) == first) << identityOf(settingsFile()).content;

    // A key the run writes is missing: the file is written again and holds it.
    juce::StringArray lines;
    lines.addLines(first.content);
    // Only the exact line, with its two-space indent, is removed; the next check confirms the key
    // is really gone.
    lines.removeString("  <VALUE name=\"plugins/chain\" val=\"[]\"/>");
    ASSERT_FALSE(lines.joinIntoString("\n").contains("plugins/chain"));
    ASSERT_TRUE(settingsFile().replaceWithText(lines.joinIntoString("\n")));
    const FileIdentity edited = identityOf(settingsFile());
    runOnce();
    const FileIdentity after = identityOf(settingsFile());
    // The program writes a replacement file instead of writing into the old one, so the inode
    // changes.
    EXPECT_NE(after.inode, edited.inode);
    EXPECT_TRUE(after.content.contains("<VALUE name=\"plugins/chain\" val=\"[]\"/>")) << after.content;
}
} // namespace
} // namespace tovanel
