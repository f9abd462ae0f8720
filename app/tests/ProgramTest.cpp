// The real program, started as a child process on a scratch profile under the test's display.

#include "tovanel/InstanceLock.h"
#include "tovanel/JsonSafety.h"

#include <juce_data_structures/juce_data_structures.h>

#include "support/AppTestSupport.h"
#include "support/Processes.h"

#include "RawHttpServer.h"
#include "TestAudioFiles.h"

#include "sarvel/track_library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <regex>
#include <sys/stat.h>

namespace tovanel
{
namespace
{
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    for (char c : text)
    {
        if (c == '\n')
        {
            lines.push_back(line);
            line.clear();
        }
        else
            line += c;
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

std::vector<std::string> smokeLines(const std::string& output)
{
    std::vector<std::string> result;
    for (const std::string& line : linesOf(output))
        if (line.rfind("[smoke] ", 0) == 0)
            result.push_back(line);
    return result;
}

class Program : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (!apptest::haveDisplay())
            GTEST_SKIP() << "no display";
    }

    std::map<std::string, std::string> environment(const apptest::PrivateJackServer* jack = nullptr) const
    {
        std::map<std::string, std::string> env{{"HOME", home.folder().getFullPathName().toStdString()}};
        if (jack != nullptr)
            env["JACK_DEFAULT_SERVER"] = jack->name();
        else
            env["JACK_DEFAULT_SERVER"] = "tovanel-no-such-server";
        return env;
    }
    std::string program() const { return apptest::programFile().getFullPathName().toStdString(); }
    juce::File appFolder() const { return home.folder().getChildFile(".config/Tovanel"); }

    apptest::ScopedHome home{"program"};
};

TEST_F(Program, SmokeRunPrintsItsLinesInOrderAndQuits)
{
    const juce::File seed = apptest::seedAudioFolder();
    ASSERT_TRUE(seed.isDirectory());
    apptest::PrivateJackServer jack(44100);
    ASSERT_TRUE(jack.isRunning());

    apptest::Spawned run({program(), "--smoke", seed.getFullPathName().toStdString(), "3"},
                         environment(&jack));
    ASSERT_TRUE(run.waitForExit(120000)) << run.output();
    EXPECT_EQ(run.exitCode(), 0) << run.output();

    const std::vector<std::string> lines = smokeLines(run.output());
    ASSERT_EQ(lines.size(), 8u) << run.output();
    EXPECT_EQ(lines[0], "[smoke] importSeed=2 tracks=2");
    EXPECT_EQ(lines[1], "[smoke] track: Seed Tone 126 bpm=126 key=6A measured=1");
    EXPECT_EQ(lines[2], "[smoke] track: Seed Tone 125 bpm=125 key=6A measured=1");
    EXPECT_EQ(lines[3], "[smoke] playback started, rbEngineVersion=3");
    // The titles come from the non-blocking status poll: on a busy machine the render thread may
    // hold the engine through every early poll, which then answers with no titles yet.
    for (int t = 1; t <= 3; ++t)
    {
        const std::regex tick(
            "\\[smoke\\] t=" + std::to_string(t) +
            "s current=(Seed Tone 126)? next=(Seed Tone 125)? buffered=[0-9.e+-]+s transitions=[0-9]+ "
            "maxPullMs=[0-9.e+-]+ underruns=[0-9]+ finished=0");
        EXPECT_TRUE(std::regex_match(lines[static_cast<std::size_t>(3 + t)], tick))
            << lines[static_cast<std::size_t>(3 + t)];
    }
    EXPECT_EQ(lines[7], "[smoke] done, quitting");
    // Nothing at all comes after the last line.
    const std::vector<std::string> all = linesOf(run.output());
    EXPECT_EQ(all.back(), "[smoke] done, quitting");

    // The orderly end saved the library with the imported seed tracks and left no crash marker.
    const juce::var library = juce::JSON::parse(appFolder().getChildFile("library.json"));
    ASSERT_TRUE(library.isArray());
    EXPECT_EQ(library.size(), 2);
    EXPECT_FALSE(
        appFolder().getChildFile("plugin_crash_markers").getNumberOfChildFiles(juce::File::findFiles) > 0);
    // ... and the settings file with the plug-in chain, private to the user.
    const juce::File settingsFile = appFolder().getChildFile("Tovanel.settings");
    EXPECT_TRUE(settingsFile.loadFileAsString().contains("plugins/chain"));
    struct stat info;
    ASSERT_EQ(::stat(settingsFile.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(Program, PluginThatCrashedTheLastRunIsBlacklistedAtStart)
{
    const juce::File markers = appFolder().getChildFile("plugin_crash_markers");
    ASSERT_TRUE(markers.createDirectory());
    ASSERT_TRUE(markers.getChildFile("crashed.marker")
                    .replaceWithText(R"({"uid": "/usr/lib/vst3/Crashy.vst3", "name": "Crashy", "time": 1})"));
    apptest::Spawned run({program(), "--smoke", "no-such-folder", "1"}, environment());
    ASSERT_TRUE(run.waitForExit(60000)) << run.output();
    EXPECT_EQ(run.exitCode(), 0);
    juce::PropertiesFile settings(appFolder().getChildFile("Tovanel.settings"),
                                  juce::PropertiesFile::Options());
    EXPECT_TRUE(settings.getValue("plugins/blacklist").contains("/usr/lib/vst3/Crashy.vst3"))
        << settings.getValue("plugins/blacklist");
}

TEST_F(Program, SmokeRunWithAMissingFolderImportsNothingAndStillQuits)
{
    apptest::Spawned run({program(), "--smoke", "no-such-folder", "1"}, environment());
    ASSERT_TRUE(run.waitForExit(60000)) << run.output();
    EXPECT_EQ(run.exitCode(), 0);
    const std::vector<std::string> lines = smokeLines(run.output());
    ASSERT_EQ(lines.size(), 4u) << run.output();
    EXPECT_EQ(lines[0], "[smoke] importSeed=0 tracks=0");
    EXPECT_EQ(lines[1], "[smoke] playback started, rbEngineVersion=3");
    EXPECT_EQ(lines[2].rfind("[smoke] t=1s current= next= ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "[smoke] done, quitting");
}

// The program quits while a cloud request waits on the service: whether the answer comes during the
// quit or never, it ends within its bounded wait and cleanly (in the sanitizer builds a request
// thread posting to the message queue JUCE is tearing down makes the exit code non-zero).
struct QuitCase
{
    const char* name;
    bool answerAtQuit;
};

void PrintTo(const QuitCase& c, std::ostream* os)
{
    *os << c.name;
}

class QuitWithRequestWaiting : public Program, public testing::WithParamInterface<QuitCase>
{
};

TEST_P(QuitWithRequestWaiting, EndsPromptlyAndCleanly)
{
    std::atomic<bool> quitting{false};
    const bool answerAtQuit = GetParam().answerAtQuit;
    testsupport::RawHttpServer server(
        [&](int fd, const testsupport::RecordedRequest&, const std::atomic<bool>& stopping)
        {
            while (!stopping && !(answerAtQuit && quitting))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!stopping)
                testsupport::RawHttpServer::respond(fd, 200, R"({"code":0,"updatedAt":5})");
        });
    // A kept login with a settings change the cloud has not got: the first tick pushes it.
    ASSERT_TRUE(appFolder().createDirectory());
    {
        juce::PropertiesFile settings(appFolder().getChildFile("Tovanel.settings"),
                                      juce::PropertiesFile::Options());
        settings.setValue("sync/baseUrl", juce::String(server.baseUrl()));
        settings.setValue("sync/token", "abc");
        settings.setValue("sync/pendingSettings", true);
        ASSERT_TRUE(settings.save());
    }

    apptest::Spawned run({program(), "--smoke", "no-such-folder", "2"}, environment(), true);
    const auto quitAnnounced = [&] { return run.output().find("[smoke] done, quitting") != std::string::npos; };
    for (int i = 0; i < 6000 && !quitAnnounced() && !run.hasExited(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(quitAnnounced()) << run.output();
    quitting = true;
    const auto quitAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.waitForExit(60000)) << run.output();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - quitAt).count();
    EXPECT_EQ(run.exitCode(), 0) << run.output();
    // The push really was on its way when the program quit.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/api/settings");
    // Two seconds of waiting for the request at most, well under its own 15-second time-out.
    EXPECT_LT(seconds, 10.0) << run.output();
}

INSTANTIATE_TEST_SUITE_P(Cases, QuitWithRequestWaiting,
                         testing::Values(QuitCase{"AnswerDuringTheQuit", true}, QuitCase{"NoAnswer", false}),
                         [](const testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.name); });

// Files and settings values nested far deeper than any the program writes: JUCE's readers (JSON,
// and XML for the settings file, which also parses each XML-looking value again when it saves)
// recurse once per level and would end every start in a stack overflow. The program starts, runs and
// quits in order; what it could not read is skipped, the settings file set aside when it cannot be
// read at all, and every other setting kept.
struct HostileCase
{
    const char* name;
    const char* marker;        // a crash marker's text (its "DEEP" replaced); empty: none
    const char* settingsValue; // the settings file's one value besides "mix/preBeats"; empty: none
    bool setAside;             // the settings file cannot be read at all
};

void PrintTo(const HostileCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostileStart : public Program, public testing::WithParamInterface<HostileCase>
{
};

TEST_P(HostileStart, DeeplyNestedFilesAndSettingsAreSkipped)
{
    const HostileCase c = GetParam();
    constexpr int depth = 100000;
    const auto expand = [](juce::String text)
    {
        const auto repeated = [](const char* t) { return juce::String::repeatedString(t, depth); };
        return text.replace("DEEPJSON", repeated("[") + repeated("]"))
            .replace("DEEPXML", repeated("<a>") + repeated("</a>"));
    };
    const juce::File settingsFile = appFolder().getChildFile("Tovanel.settings");
    ASSERT_TRUE(appFolder().getChildFile("plugin_crash_markers").createDirectory());
    if (juce::String(c.marker).isNotEmpty())
    {
        ASSERT_TRUE(
            appFolder().getChildFile("plugin_crash_markers/deep.marker").replaceWithText(expand(c.marker)));
    }
    ASSERT_TRUE(appFolder()
                    .getChildFile("plugin_crash_markers/crashed.marker")
                    .replaceWithText(R"({"uid": "/usr/lib/vst3/Crashy.vst3", "name": "Crashy"})"));
    ASSERT_TRUE(settingsFile.replaceWithText("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  "
                                             "<VALUE name=\"mix/preBeats\" val=\"9\"/>\n" +
                                             expand(c.settingsValue) + "\n</PROPERTIES>\n"));

    apptest::Spawned run({program(), "--smoke", "no-such-folder", "1"}, environment());
    ASSERT_TRUE(run.waitForExit(60000)) << run.output();
    EXPECT_EQ(run.exitCode(), 0) << run.output().substr(0, 2000);
    const std::vector<std::string> lines = smokeLines(run.output());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "[smoke] done, quitting");

    const juce::File aside = appFolder().getChildFile("Tovanel.settings.unreadable");
    EXPECT_EQ(aside.existsAsFile(), c.setAside);
    ASSERT_TRUE(xmlReadableByJuce(settingsFile.loadFileAsString()));
    juce::PropertiesFile settings(settingsFile, juce::PropertiesFile::Options());
    EXPECT_EQ(settings.getValue("mix/preBeats", "6"), c.setAside ? "6" : "9"); // 6 is the default
    EXPECT_TRUE(settings.getValue("plugins/blacklist").contains("/usr/lib/vst3/Crashy.vst3"));
    EXPECT_EQ(settings.getValue("plugins/chain"), "[]");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileStart,
    testing::Values(HostileCase{"DeepMarker", "DEEPJSON", "", false},
                    HostileCase{"DeepMarkerMember", "{\"uid\": \"/x.vst3\", \"name\": DEEPJSON}", "", false},
                    HostileCase{"DeepChain", "", "  <VALUE name=\"plugins/chain\" val=\"DEEPJSON\"/>", false},
                    HostileCase{"DeepKnownPluginsElement", "",
                                "  <VALUE name=\"plugins/knownPluginsXml\">DEEPXML</VALUE>", true}),
    [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });


// A library whose paths and titles are not UTF-8 (one path with a "//", which JUCE's path handling
// would loop on for ever) starts as any other: the smoke run prints its lines in time and quits, the
// records whose paths are not UTF-8 stay in the list as missing, the one whose title is not plays,
// and the library written at the end keeps every record byte for byte.
TEST_F(Program, LibraryWithTextsThatAreNotUtf8StartsAndKeepsEveryRecord)
{
    const juce::File seed = apptest::seedAudioFolder();
    ASSERT_TRUE(seed.isDirectory());
    const juce::File song = home.folder().getChildFile("song.wav");
    juce::String error;
    ASSERT_TRUE(
        testsupport::writeAudioFile(song, testsupport::makeReference(2, 44100.0, 44100), 2, 44100, error))
        << error;

    const std::string homePath = home.folder().getFullPathName().toStdString();
    std::vector<sarvel::TrackAnalysis> entries(3);
    entries[0].path = homePath + "/.eay\xff\xff\xff.//x.mp3";
    entries[0].title = "Bad \xff path";
    entries[1].path = homePath + "/b\xff\xff\xff\xf0";
    entries[2].path = song.getFullPathName().toStdString();
    entries[2].title = "Title \xed\xa0\x80";
    sarvel::TrackLibrary library;
    for (const sarvel::TrackAnalysis& e : entries)
        library.upsert(e);
    ASSERT_TRUE(appFolder().createDirectory());
    const juce::File libraryFile = appFolder().getChildFile("library.json");
    ASSERT_TRUE(library.save(libraryFile.getFullPathName().toStdString()));

    apptest::Spawned run({program(), "--smoke", seed.getFullPathName().toStdString(), "1"}, environment());
    ASSERT_TRUE(run.waitForExit(120000)) << "the program never quit: " << run.output();
    EXPECT_EQ(run.exitCode(), 0) << run.output();
    const std::vector<std::string> lines = smokeLines(run.output());
    ASSERT_EQ(lines.size(), 9u) << run.output();
    EXPECT_EQ(lines[0], "[smoke] importSeed=2 tracks=5");
    EXPECT_EQ(lines[1], "[smoke] track: Bad \xff path bpm=0 key= measured=0");
    EXPECT_EQ(lines[2], "[smoke] track: b\xff\xff\xff\xf0 bpm=0 key= measured=0");
    EXPECT_EQ(lines[3], "[smoke] track: Title \xed\xa0\x80 bpm=0 key= measured=0");
    EXPECT_EQ(lines[4], "[smoke] track: Seed Tone 126 bpm=126 key=6A measured=1");
    EXPECT_EQ(lines[5], "[smoke] track: Seed Tone 125 bpm=125 key=6A measured=1");
    EXPECT_EQ(lines[6], "[smoke] playback started, rbEngineVersion=3");
    EXPECT_EQ(lines[7].rfind("[smoke] t=1s ", 0), 0u) << lines[7];
    EXPECT_EQ(lines[8], "[smoke] done, quitting");

    sarvel::TrackLibrary saved;
    ASSERT_TRUE(saved.load(libraryFile.getFullPathName().toStdString()));
    EXPECT_EQ(saved.records.size(), 5u);
    for (const sarvel::TrackAnalysis& e : entries)
    {
        const sarvel::TrackAnalysis* kept = saved.findByPath(e.path);
        ASSERT_NE(kept, nullptr) << e.title;
        EXPECT_EQ(kept->title, e.title);
    }
}

// An argument that is not UTF-8 reaches the program as text with U+FFFD in its place (JUCE would read
// the overlong NUL as its end and copy the rest past its buffer): a smoke folder of that name does
// not exist, and the run goes on as with any missing folder.
TEST_F(Program, ArgumentThatIsNotUtf8IsAFolderThatDoesNotExist)
{
    apptest::Spawned run({program(), "--smoke", "o\xc0\x80 and the rest of the name", "1"}, environment());
    ASSERT_TRUE(run.waitForExit(60000)) << run.output();
    EXPECT_EQ(run.exitCode(), 0) << run.output();
    const std::vector<std::string> lines = smokeLines(run.output());
    ASSERT_EQ(lines.size(), 4u) << run.output();
    EXPECT_EQ(lines[0], "[smoke] importSeed=0 tracks=0");
    EXPECT_EQ(lines[3], "[smoke] done, quitting");
}

TEST_F(Program, SecondStartEndsAtOnceAndTerminationIsOrderly)
{
    apptest::Spawned first({program()}, environment(), true);
    const juce::File lockFile = appFolder().getChildFile(".instance.lock");
    // The first instance holds the lock once its window is up and the library is loaded.
    ASSERT_TRUE(apptest::pumpMessagesUntil(
        [&]
        {
            if (!lockFile.existsAsFile())
                return false;
            InstanceLock probe(lockFile);
            return !probe.isHeld();
        },
        60000))
        << first.output();

    apptest::Spawned second({program(), "--smoke", "x", "1"}, environment());
    ASSERT_TRUE(second.waitForExit(30000));
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_EQ(
        smokeLines(second.output()),
        std::vector<std::string>{"[smoke] another instance of Tovanel is running: smoke run not started"});
    EXPECT_FALSE(first.hasExited());

    // SIGTERM quits in order: the library is written.
    const juce::File library = appFolder().getChildFile("library.json");
    library.deleteFile();
    first.signal(SIGTERM);
    ASSERT_TRUE(first.waitForExit(30000));
    EXPECT_EQ(first.exitCode(), 0) << first.output();
    EXPECT_TRUE(juce::JSON::parse(library).isArray());
    EXPECT_TRUE(lockFile.existsAsFile());

    // With the first one gone, the next start runs.
    apptest::Spawned third({program(), "--smoke", "x", "1"}, environment());
    ASSERT_TRUE(third.waitForExit(60000));
    EXPECT_EQ(third.exitCode(), 0) << third.output();
}
} // namespace
} // namespace tovanel

namespace tovanel
{
namespace
{
// Runs only when TOVANEL_LONG_TESTS is set (the "long" label sets it): more than three minutes.
TEST(ProgramLong, SmokeRunReachesTheFirstTransition)
{
    if (juce::SystemStats::getEnvironmentVariable("TOVANEL_LONG_TESTS", {}).isEmpty())
        GTEST_SKIP() << "a long run: ctest -L long";
    if (!apptest::haveDisplay())
        GTEST_SKIP() << "no display";
    const juce::File seed = apptest::seedAudioFolder();
    ASSERT_TRUE(seed.isDirectory());
    apptest::ScopedHome home("long");
    apptest::PrivateJackServer jack(48000);
    ASSERT_TRUE(jack.isRunning());
    // The first seed track mixes out at beat 376 (about 179.5 s); the engine renders up to about
    // 16 s ahead of what is heard.
    const int seconds = 200;
    apptest::Spawned run(
        {apptest::programFile().getFullPathName().toStdString(), "--smoke",
         seed.getFullPathName().toStdString(), std::to_string(seconds)},
        {{"HOME", home.folder().getFullPathName().toStdString()}, {"JACK_DEFAULT_SERVER", jack.name()}});
    ASSERT_TRUE(run.waitForExit((seconds + 120) * 1000)) << run.output();
    EXPECT_EQ(run.exitCode(), 0);
    const std::vector<std::string> lines = smokeLines(run.output());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back(), "[smoke] done, quitting");
    // Some status line after the mix-out beat counts the first transition.
    const std::string& last = lines[lines.size() - 2];
    int transitions = 0;
    for (const std::string& line : lines)
    {
        std::smatch m;
        if (std::regex_search(line, m, std::regex("transitions=([0-9]+)")))
            transitions = std::max(transitions, std::stoi(m[1].str()));
    }
    EXPECT_GE(transitions, 1) << last;
    std::cout << "[figure] " << last << '\n';
}
} // namespace
} // namespace tovanel
