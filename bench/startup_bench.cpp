// Start-up benchmark: the application's main component and window over a library of 20 synthesised
// tracks (60 to 110 s each, WAV), with a private dummy JACK server as the output device.
//
//   cmake --build build --target startup_bench
//   (source scripts/headless-env; build/bench/startup_bench)     # needs a display; Xvfb will do
//
// Prints, from the start of main(): the window shown (mapped on the display), the library decoded
// (the start-up rebuild), and the first audio (the device has taken the first frames of the mix
// after play is pressed at once); and the peak resident memory the decoded library adds, per minute
// of decoded audio. The library is written by a child process first, so its decoding does not count.

#include "tovanel/AppSettings.h"
#include "tovanel/AudioDecoding.h"
#include "tovanel/EngineAdapter.h"
#include "tovanel/QuarnLookAndFeel.h"
#include "tovanel/SyncClient.h"
#include "tovanel/TovanelApplication.h"

#include "HeadlessDisplay.h"
#include "support/Processes.h"
#include "testmusic/song.h"
#include "testmusic/wav.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace
{
using Clock = std::chrono::steady_clock;
constexpr int kTracks = 20;

double secondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

long peakResidentKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Child: writes the tracks into <home>/Music and a library that names them.
int prepare(const juce::File& home)
{
    ::setenv("HOME", home.getFullPathName().toRawUTF8(), 1);
    const juce::File music = home.getChildFile("Music");
    music.createDirectory();
    juce::AudioFormatManager formats;
    tovanel::registerAudioFormats(formats);
    tovanel::EngineAdapter adapter(formats);
    for (int i = 0; i < kTracks; ++i)
    {
        testmusic::SongParams p;
        p.bpm = 118.0 + (i * 7) % 13;
        p.firstBeatSec = 0.3 + 0.01 * i;
        p.lengthSec = 60.0 + (i * 17) % 51;
        p.seed = 1000 + static_cast<std::uint64_t>(i);
        p.sections = testmusic::typicalSections(static_cast<int>(p.lengthSec * p.bpm / 60.0));
        const juce::File file = music.getChildFile("bench_track_" + juce::String(i) + ".wav");
        std::string wavError;
        if (!testmusic::writeWav(file.getFullPathName().toStdString(), testmusic::synthesiseSong(p).samples,
                                 2, testmusic::kSampleRate, testmusic::WavFormat::pcm16, wavError))
        {
            std::fprintf(stderr, "%s\n", wavError.c_str());
            return 1;
        }
        juce::String error;
        if (!adapter.importFile(file, error))
        {
            std::fprintf(stderr, "%s\n", error.toRawUTF8());
            return 1;
        }
    }
    return adapter.saveLibrary(tovanel::EngineAdapter::libraryFile()) ? 0 : 1;
}
} // namespace

namespace juce
{
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace
{
bool pumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done())
    {
        if (Clock::now() > end)
            return false;
        if (!juce::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(1);
    }
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    const Clock::time_point launch = Clock::now();
    if (argc == 3 && std::string(argv[1]) == "--prepare")
        return prepare(juce::File(argv[2]));
    if (std::getenv("DISPLAY") == nullptr)
    {
        std::fprintf(stderr, "startup_bench needs a display (source scripts/headless-env first)\n");
        return 2;
    }

    const juce::File home = juce::File::getSpecialLocation(juce::File::tempDirectory)
                                .getChildFile("tovanel-startup-bench-" + juce::String(::getpid()));
    {
        const auto t = Clock::now();
        tovanel::apptest::Spawned child({juce::File::getSpecialLocation(juce::File::currentExecutableFile)
                                             .getFullPathName()
                                             .toStdString(),
                                         "--prepare", home.getFullPathName().toStdString()},
                                        {}, true);
        if (!child.waitForExit(600000) || child.exitCode() != 0)
        {
            std::fprintf(stderr, "preparing the library failed:\n%s\n", child.output().c_str());
            return 1;
        }
        std::printf("library of %d tracks written in %.1f s (not counted)\n", kTracks, secondsSince(t));
    }
    ::setenv("HOME", home.getFullPathName().toRawUTF8(), 1);
    tovanel::apptest::PrivateJackServer jack(44100);
    if (!jack.isRunning())
    {
        std::fprintf(stderr, "jackd could not be started\n");
        return 1;
    }

    const double setUpSeconds = secondsSince(launch);
    const Clock::time_point start = Clock::now(); // the program's own start, from here
    tovanel::test::prepareDisplayForJuceWindows();
    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juceSystem;
        tovanel::AppSettings::makeFolderPrivate();
        juce::ApplicationProperties settings;
        settings.setStorageParameters(tovanel::AppSettings::options());
        tovanel::QuarnLookAndFeel lookAndFeel;
        juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
        const long rssBefore = peakResidentKb();

        auto* content = new tovanel::MainComponent(settings, {}, 0);
        auto window = std::make_unique<tovanel::TovanelApplication::MainWindow>("Tovanel", content);
        pumpUntil([&] { return window->isShowing() && window->getPeer() != nullptr; }, 30000);
        const double windowShown = secondsSince(start);
        pumpUntil([&] { return content->isStartupComplete(); }, 600000);
        const double decoded = secondsSince(start);
        const long rssAfter = peakResidentKb();
        content->togglePlay();
        pumpUntil([&] { return content->getEngineAdapter().framesPlayed.load() > 0; }, 600000);
        const double firstAudio = secondsSince(start);

        double minutes = 0.0;
        {
            auto lock = content->getEngineAdapter().lockTracks();
            for (const auto& track : content->getEngineAdapter().tracks)
                minutes += static_cast<double>(track.samples.size()) / 2.0 / 44100.0 / 60.0;
        }
        std::printf("set-up before the program's start (JUCE not yet up): %.2f s\n", setUpSeconds);
        std::printf("window shown:    %7.3f s\n", windowShown);
        std::printf("library decoded: %7.3f s (%.1f minutes of audio)\n", decoded, minutes);
        std::printf("first audio:     %7.3f s\n", firstAudio);
        std::printf("peak memory added by the decoded library: %.1f MB, %.2f MB per minute of audio\n",
                    (rssAfter - rssBefore) / 1024.0,
                    minutes > 0 ? (rssAfter - rssBefore) / 1024.0 / minutes : 0.0);
        std::printf(
            "(decoded stereo float at 44.1 kHz is %.2f MB per minute; the engine keeps its own copy)\n",
            60.0 * 44100 * 2 * 4 / 1048576.0);
        if (!content->isStartupComplete() || content->getEngineAdapter().framesPlayed.load() == 0)
            result = 1;
        window.reset();
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        // As the application does before JUCE shuts down.
        tovanel::SyncClient::closeAllRequests();
    }
    home.deleteRecursively();
    return result;
}
