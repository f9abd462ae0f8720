#include "tovanel/EngineAdapter.h"

#include "AdapterTestSupport.h"
#include "CallbackDriver.h"
#include "EngineAdapterProbe.h"

#include <gtest/gtest.h>

#include <random>

using namespace tovanel;
using namespace tovanel::testsupport;

// The message side imports (blocking and on the decoding pool), calibrates, reloads the library,
// skips, mixes now, pauses, plays (also on an undecoded library), rebuilds and switches AutoDJ in a
// loop, while the render thread renders, jumps and continues by
// AutoDJ (decoding on its own thread after a reload) and a device thread takes blocks faster than
// real time. Meant for ThreadSanitizer: it must report nothing; elsewhere it checks that nothing
// hangs or breaks the list.
TEST(EngineAdapterStress, MessageSideRacesTheRenderThreadAndTheCallback)
{
    const std::vector<ClickTrackParams> trackParams = {
        {"a.wav", "Track A", "Artist One", 128.0, 0.05, 8, 220.0, "8A", 5.0},
        {"b.wav", "Track B", "Artist Two", 126.0, 0.10, 8, 330.0, "9A", 6.0},
        {"c.wav", "Track C", "Artist Three", 130.0, 0.02, 8, 440.0, "9A", 4.0}};
    AdapterWithTracks fixture(trackParams, currentTestName());
    EngineAdapter& adapter = *fixture.adapter;
    const ClickTrackParams extra{"d.wav", "Track D", "Artist Four", 127.0, 0.0, 8, 550.0, "10A", 5.0};
    juce::String error;
    ASSERT_TRUE(writeClickTrack(extra, fixture.scratch.folder(), error)) << error;
    const juce::File extraFile = fixture.scratch.file("d.wav");
    const juce::File libraryFile = fixture.scratch.file("library.json");

    MixSettings settings;
    settings.autoDJ = true;
    adapter.setMixSettings(settings);
    CallbackDriver::Options options;
    options.blockSizes = {512, 480};
    options.speed = 16.0;
    options.prepareRate = 44100.0;
    CallbackDriver driver(adapter, options);
    driver.setMode(CallbackDriver::Mode::Paced);
    adapter.play();

    std::mt19937 random(20240611);
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&]
    { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    std::string lastFirst = "Track A";
    int reorderings = 0;
    int operations = 0;
    std::size_t sizeSeen = 0;
    const auto countReordering = [&]
    {
        const auto lock = adapter.lockTracks();
        if (!adapter.tracks.empty() && adapter.tracks.front().title != lastFirst)
        {
            lastFirst = adapter.tracks.front().title;
            ++reorderings;
        }
    };
    while (elapsed() < 3.0)
    {
        // Skips and mix-nows bring the end of the queue, and so the continuations, closer; the
        // operations that stop or start the mix over come rarely enough for a continuation (which
        // builds a whole new instance) to finish now and then.
        const unsigned op = random() % 212;
        if (op < 40)
            adapter.requestSkip();
        else if (op < 70)
            adapter.requestMixNow();
        else if (op < 85)
        {
            settings.autoDJ = random() % 4 != 0;
            adapter.setMixSettings(settings);
        }
        else if (op < 125)
        {
            adapter.pollStatus();
            adapter.currentProgress();
        }
        else if (op < 140)
            adapter.importFile(extraFile, error);
        else if (op < 142)
        {
            int size = 0;
            {
                const auto lock = adapter.lockTracks();
                size = static_cast<int>(adapter.tracks.size());
            }
            adapter.setTrackCalibration(static_cast<int>(random() % static_cast<unsigned>(size + 2)) - 1, 0.0,
                                        1.0, static_cast<double>(random() % 10), 0);
        }
        else if (op < 144)
            adapter.stopRenderThread();
        else if (op < 146)
            adapter.stopAndRebuild();
        else if (op < 148)
        {
            adapter.saveLibrary(libraryFile);
            adapter.loadLibrary(libraryFile); // records without samples: the next build decodes them
        }
        else if (op < 150)
            adapter.rebuildEngine(false);
        else if (op >= 200 && op < 205)
            adapter.importFiles({extraFile, fixture.scratch.file("a.wav")}, nullptr); // decoded on the pool
        else if (op >= 205 && op < 208)
            adapter.importSeedFeatures(seedArray({extra}), fixture.scratch.folder(), nullptr);
        else if (op >= 208 && op < 210)
        {
            adapter.saveLibrary(libraryFile);
            adapter.loadLibrary(libraryFile);
            adapter.play(); // decodes in the background, then starts by itself
        }
        else if (op >= 210)
        {
            adapter.stopRenderThread(); // a pause right after a jump, during its render
            adapter.play();
        }
        else if (!adapter.playing.load())
            adapter.play(); // a play while playing only waits for the engine to start it again
        else
        {
            const auto lock = adapter.lockTracks();
            for (const TrackRecord& r : adapter.tracks)
                sizeSeen += r.samples.size();
        }
        ++operations;
        countReordering();
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + random() % 15));
    }

    // The storm may have kept every continuation from finishing: one more from a fresh start, with
    // the message side still polling and reading the list while it runs.
    const int reorderingsInTheStorm = reorderings;
    settings.autoDJ = true;
    adapter.setMixSettings(settings);
    adapter.stopAndRebuild();
    adapter.play();
    adapter.requestSkip();
    adapter.requestSkip();
    // Generous: under ThreadSanitizer on a loaded machine one continuation can take half a minute.
    const auto calmStart = elapsed();
    while (reorderings == reorderingsInTheStorm && elapsed() < calmStart + 90.0)
    {
        adapter.pollStatus();
        adapter.currentProgress();
        adapter.requestSkip();
        countReordering();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    adapter.stopRenderThread();
    driver.setMode(CallbackDriver::Mode::Hold);
    EXPECT_FALSE(EngineAdapterProbe::running(adapter));
    EXPECT_GT(operations, 20);
    EXPECT_GT(reorderings, reorderingsInTheStorm) << "no AutoDJ continuation happened";
    std::printf("%d operations, %d AutoDJ reorderings in %.1f s\n", operations, reorderings, elapsed());
    const auto lock = adapter.lockTracks();
    EXPECT_EQ(adapter.tracks.size(), 4u);
    for (const TrackRecord& r : adapter.tracks)
        EXPECT_EQ(std::count_if(adapter.tracks.begin(), adapter.tracks.end(),
                                [&r](const TrackRecord& o) { return o.fileName == r.fileName; }),
                  1)
            << r.fileName;
}
