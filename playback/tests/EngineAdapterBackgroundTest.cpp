#include "tovanel/EngineAdapter.h"

#include "AdapterTestSupport.h"
#include "CallbackDriver.h"
#include "EngineAdapterProbe.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using namespace tovanel;
using namespace tovanel::testsupport;

namespace
{
std::vector<ClickTrackParams> threeTracks()
{
    return {{"a.wav", "Track A", "Artist One", 120.0, 0.05, 24, 220.0, "8A", 5.0},
            {"b.wav", "Track B", "Artist Two", 124.0, 0.10, 24, 330.0, "9A", 6.0},
            {"c.wav", "Track C", "Artist Three", 118.0, 0.02, 24, 440.0, "3B", 4.0}};
}

std::size_t frames(const std::vector<float>& interleaved)
{
    return interleaved.size() / 2;
}

// Polls as the main component's timer does (which also delivers the background imports' callbacks)
// until the condition holds.
template <typename Condition> bool pollUntil(EngineAdapter& adapter, Condition condition, double seconds)
{
    return waitFor(
        [&]
        {
            adapter.pollStatus();
            return condition();
        },
        seconds);
}

// Takes the engine mutex on a thread of its own and keeps it until released: the engine is busy as
// during a long transition render, for as long as the test likes.
class BusyEngine
{
  public:
    explicit BusyEngine(EngineAdapter& adapter)
        : thread(
              [this, &adapter]
              {
                  std::lock_guard<std::mutex> engine(EngineAdapterProbe::engineMutex(adapter));
                  std::unique_lock<std::mutex> lock(mutex);
                  held = true;
                  changed.notify_all();
                  changed.wait(lock, [this] { return released; });
              })
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return held; });
    }
    ~BusyEngine() { release(); }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        changed.notify_all();
        if (thread.joinable())
            thread.join();
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    std::thread thread;
};

std::vector<std::string> fileNames(EngineAdapter& adapter)
{
    std::vector<std::string> names;
    const auto lock = adapter.lockTracks();
    for (const TrackRecord& r : adapter.tracks)
        names.push_back(r.fileName + (r.missing ? " missing" : "") + (r.samples.empty() ? " undecoded" : ""));
    return names;
}
} // namespace

std::vector<ClickTrackParams> sixTracks()
{
    std::vector<ClickTrackParams> list = threeTracks();
    list.push_back({"d.wav", "Track D", "Artist Four", 126.0, 0.04, 24, 262.0, "10A", 7.0});
    list.push_back({"e.wav", "Track E", "Artist One", 121.0, 0.08, 24, 294.0, "8B", 5.0});
    list.push_back({"f.wav", "Track F", "Artist Two", 119.0, 0.03, 24, 349.0, "7A", 6.0});
    return list;
}

// A play on a library whose tracks are not decoded yet returns at once and starts by itself as soon
// as the first three tracks are decoded; the tracks decoded after are handed to the playing instance
// in list order. The whole mix is the engine's own output of the same files frame for frame, and
// each track's audio is held once, by its record and the engine instance together.
class PlayOnAnUndecodedLibrary : public testing::TestWithParam<int>
{
};

TEST_P(PlayOnAnUndecodedLibrary, StartsEarlyAndPlaysTheSameMix)
{
    std::vector<ClickTrackParams> list = sixTracks();
    list.resize(static_cast<std::size_t>(GetParam()));
    AdapterWithTracks fixture(list, currentTestName());
    const juce::File libraryFile = fixture.scratch.file("library.json");
    ASSERT_TRUE(fixture.adapter->saveLibrary(libraryFile));
    std::vector<int> order;
    for (int i = 0; i < GetParam(); ++i)
        order.push_back(i);
    std::vector<float> reference;
    DirectMix(fixture.inputs(order)).pullToEnd(reference);
    const std::size_t total = frames(reference);

    EngineAdapter adapter(programFormats());
    ASSERT_TRUE(adapter.loadLibrary(libraryFile));
    for (const std::string& name : fileNames(adapter))
        ASSERT_NE(name.find(" undecoded"), std::string::npos) << name;
    CallbackDriver driver(adapter, {});
    driver.setMode(CallbackDriver::Mode::WhenReady);
    adapter.play();
    EXPECT_TRUE(adapter.preparing.load() || adapter.playing.load());

    ASSERT_TRUE(waitFor([&] { return adapter.finished.load() && adapter.bufferedFrames() == 0; }, 90.0));
    driver.setMode(CallbackDriver::Mode::Hold);
    EXPECT_FALSE(adapter.preparing.load());
    // Results are taken in list order, so the start on three tracks comes before the fourth is
    // taken, whatever the decoding threads' timing.
    EXPECT_EQ(EngineAdapterProbe::earlyStarts(adapter), 1);
    const std::vector<float> out = driver.output();
    EXPECT_TRUE(framesEqual(out, 0, reference, 0, total));
    EXPECT_TRUE(silentFrom(out, total));

    const auto lock = adapter.lockTracks();
    for (const TrackRecord& r : adapter.tracks)
        EXPECT_EQ(r.samples.owners(), 2) << r.fileName << ": the record and the instance share one buffer";
}

INSTANTIATE_TEST_SUITE_P(EngineAdapterBackground, PlayOnAnUndecodedLibrary, testing::Values(3, 6),
                         [](const testing::TestParamInfo<int>& info)
                         { return std::to_string(info.param) + "Tracks"; });

// Every operation the window calls returns while the engine is busy (as during a long transition
// render), and its effect follows once the engine is free: a pause stops playback at once, a play
// resumes, a rebuild swaps its new instance in without the engine mutex.
struct Operation
{
    const char* name;
    std::function<void(EngineAdapter&, AdapterWithTracks&)> call;
    std::function<void(EngineAdapter&)> thenAfterRelease;
};

void PrintTo(const Operation& o, std::ostream* os)
{
    *os << o.name;
}

class EngineAdapterNeverWaits : public testing::TestWithParam<Operation>
{
};

TEST_P(EngineAdapterNeverWaits, ReturnsWhileTheEngineIsBusy)
{
    AdapterWithTracks fixture(threeTracks(), currentTestName());
    EngineAdapter& adapter = *fixture.adapter;
    CallbackDriver driver(adapter, {});
    driver.setMode(CallbackDriver::Mode::Paced);
    adapter.play();
    ASSERT_TRUE(waitFor([&] { return adapter.bufferedFrames() > 0; }, 20.0));

    {
        BusyEngine busy(adapter);
        GetParam().call(adapter, fixture); // would never return if it waited for the engine
        busy.release();
    }
    GetParam().thenAfterRelease(adapter);
    adapter.stopRenderThread();
    driver.setMode(CallbackDriver::Mode::Hold);
}

INSTANTIATE_TEST_SUITE_P(
    WindowOperations, EngineAdapterNeverWaits,
    testing::Values(Operation{"Pause",
                              [](EngineAdapter& a, AdapterWithTracks&)
                              {
                                  a.stopRenderThread();
                                  EXPECT_FALSE(a.playing.load());
                                  EXPECT_FALSE(EngineAdapterProbe::running(a));
                              },
                              [](EngineAdapter& a)
                              {
                                  EngineAdapterProbe::waitForPausedRenderThreads(a);
                                  EXPECT_FALSE(a.playing.load());
                              }},
                    Operation{"PauseThenPlay",
                              [](EngineAdapter& a, AdapterWithTracks&)
                              {
                                  a.stopRenderThread();
                                  a.play();
                                  EXPECT_TRUE(a.playing.load());
                              },
                              [](EngineAdapter& a)
                              {
                                  EXPECT_TRUE(waitFor([&] { return a.bufferedFrames() > 44100; }, 20.0));
                                  EXPECT_TRUE(a.playing.load());
                              }},
                    Operation{"SkipAndMixNow",
                              [](EngineAdapter& a, AdapterWithTracks&)
                              {
                                  a.requestSkip();
                                  a.requestMixNow();
                              },
                              [](EngineAdapter& a) {
                                  EXPECT_TRUE(waitFor(
                                      [&] { return a.fadeRemaining.load() > 0 || a.finished.load(); }, 20.0));
                              }},
                    Operation{"CalibrationRebuildsAside",
                              [](EngineAdapter& a, AdapterWithTracks&)
                              {
                                  sarvel_engine* before = a.engine.load();
                                  a.setTrackCalibration(0, 0.01, 1.01, 0.0, 0);
                                  EXPECT_NE(a.engine.load(), before);
                                  EXPECT_FALSE(a.playing.load());
                                  EXPECT_EQ(a.bufferedFrames(), 0);
                              },
                              [](EngineAdapter& a)
                              {
                                  a.play();
                                  EXPECT_TRUE(waitFor([&] { return a.bufferedFrames() > 0; }, 20.0));
                                  a.stopRenderThread();
                                  EngineAdapterProbe::waitForPausedRenderThreads(a);
                                  EXPECT_NEAR(a.pollStatus().masterBpm, 120.0 * 1.01, 1e-9);
                              }},
                    Operation{"RebuildWhilePlaying",
                              [](EngineAdapter& a, AdapterWithTracks&)
                              {
                                  a.rebuildEngine(true);
                                  EXPECT_EQ(a.queueLength.load(), 3);
                              },
                              [](EngineAdapter& a) { EXPECT_TRUE(a.hasEngine()); }},
                    Operation{"StatusSettingsAndProgress",
                              [](EngineAdapter& a, AdapterWithTracks&)
                              {
                                  MixSettings settings;
                                  settings.autoDJ = true;
                                  a.setMixSettings(settings);
                                  a.pollStatus();
                                  a.currentProgress();
                              },
                              // The AutoDJ change rebuilds in the background: the status is
                              // valid again once the new instance runs.
                              [](EngineAdapter& a)
                              { EXPECT_TRUE(pollUntil(a, [&] { return a.pollStatus().valid; }, 20.0)); }},
                    Operation{"ImportAndSeedImport",
                              [](EngineAdapter& a, AdapterWithTracks& f)
                              {
                                  const ClickTrackParams extra{"d.wav", "Track D", "Artist Four", 127.0, 0.0,
                                                               8,       550.0,     "10A",         5.0};
                                  juce::String error;
                                  ASSERT_TRUE(writeClickTrack(extra, f.scratch.folder(), error)) << error;
                                  a.importFiles({f.scratch.file("d.wav")}, nullptr);
                                  a.importSeedFeatures(seedArray({extra}), f.scratch.folder(), nullptr);
                              },
                              [](EngineAdapter& a)
                              {
                                  EXPECT_TRUE(pollUntil(
                                      a, [&] { return a.backgroundWork() == 0; }, 20.0));
                                  EXPECT_EQ(fileNames(a).size(), 4u);
                              }}),
    [](const testing::TestParamInfo<Operation>& info) { return std::string(info.param.name); });

// A file the pool cannot decode, or that does not exist, gives the same error text and leaves the
// list as the blocking import does; the batch's last failure is the one reported. A library entry
// whose file does not decode becomes missing when a play decodes the library in the background.
TEST(EngineAdapterBackground, FailedDecodesGiveTheSameTextsAndRecords)
{
    ScratchFolder scratch(currentTestName());
    const ClickTrackParams good{"good.wav", "Good", "", 120.0, 0.0, 16, 220.0, "8A", 5.0};
    juce::String error;
    ASSERT_TRUE(writeClickTrack(good, scratch.folder(), error)) << error;
    ASSERT_TRUE(scratch.file("corrupt.wav").replaceWithText("RIFF this is no audio at all"));
    ASSERT_TRUE(scratch.file("empty.wav").create().wasOk());
    const std::vector<juce::File> files = {scratch.file("corrupt.wav"), scratch.file("good.wav"),
                                           scratch.file("absent.wav"), scratch.file("empty.wav"),
                                           scratch.file("good.wav")};

    EngineAdapter blocking(programFormats());
    int inList = 0;
    juce::String lastError;
    for (const juce::File& f : files)
    {
        juce::String e;
        if (blocking.importFile(f, e))
            ++inList;
        else
            lastError = e;
    }
    ASSERT_TRUE(lastError.startsWith("cannot decode: empty.wav")) << lastError;

    EngineAdapter background(programFormats());
    int reported = -1;
    juce::String reportedError;
    background.importFiles(files,
                           [&](int count, juce::String text)
                           {
                               reported = count;
                               reportedError = text;
                           });
    ASSERT_TRUE(pollUntil(
        background, [&] { return reported >= 0; }, 30.0));
    EXPECT_EQ(reported, inList);
    EXPECT_EQ(reportedError, lastError);
    EXPECT_EQ(fileNames(background), fileNames(blocking));

    // The library decoded by a play: the corrupt entry becomes missing and is not handed over.
    ASSERT_TRUE(scratch.file("corrupt.wav").copyFileTo(scratch.file("later.wav")));
    sarvel::TrackLibrary library;
    for (const char* name : {"good.wav", "later.wav"})
    {
        sarvel::TrackAnalysis entry;
        entry.path = scratch.file(name).getFullPathName().toStdString();
        entry.title = name;
        entry.bpm = 120.0;
        entry.has_bpm = true;
        entry.analyser_version = 2;
        library.upsert(entry);
    }
    ASSERT_TRUE(library.save(scratch.file("library.json").getFullPathName().toStdString()));
    EngineAdapter player(programFormats());
    ASSERT_TRUE(player.loadLibrary(scratch.file("library.json")));
    player.play();
    ASSERT_TRUE(waitFor([&] { return player.playing.load() || player.finished.load(); }, 30.0));
    player.stopRenderThread();
    EXPECT_EQ(fileNames(player), (std::vector<std::string>{"good.wav", "later.wav missing undecoded"}));
    EXPECT_EQ(player.queueLength.load(), 1);
    const auto lock = player.lockTracks();
    EXPECT_EQ(player.tracks[1].engineIndex, -1);
}

// Two jumps asked for in quick succession: the second one waits until the ring holds three seconds
// of the first one's material again, so the output goes on while the engine renders the second.
TEST(EngineAdapterBackground, ASecondJumpWaitsForTheFirstJumpsMaterial)
{
    AdapterWithTracks fixture({{"a.wav", "Track A", "Artist One", 120.0, 0.05, 48, 220.0, "8A", 5.0},
                               {"b.wav", "Track B", "Artist Two", 124.0, 0.10, 48, 330.0, "9A", 6.0},
                               {"c.wav", "Track C", "Artist Three", 118.0, 0.02, 48, 440.0, "3B", 4.0}},
                              currentTestName());
    EngineAdapter& adapter = *fixture.adapter;
    adapter.play(); // no callback takes anything: the ring only fills
    ASSERT_TRUE(waitFor([&] { return adapter.bufferedFrames() > 2 * 44100; }, 20.0));

    const std::uint64_t before = EngineAdapterProbe::jumpMark(adapter);
    adapter.requestSkip();
    ASSERT_TRUE(waitFor([&] { return EngineAdapterProbe::jumpMark(adapter) != before; }, 20.0));
    const std::uint64_t first = EngineAdapterProbe::jumpMark(adapter);
    adapter.requestSkip();
    ASSERT_TRUE(waitFor([&] { return EngineAdapterProbe::jumpMark(adapter) != first; }, 20.0));
    const std::uint64_t second = EngineAdapterProbe::jumpMark(adapter);
    adapter.stopRenderThread();
    EXPECT_GE(second - first, 3u * 44100u) << "the second jump emptied a ring that held only the first block";
}
